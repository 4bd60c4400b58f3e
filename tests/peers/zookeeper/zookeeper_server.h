// A real ZooKeeper server for tests: Debian's zookeeper package, standalone,
// on 127.0.0.1 only.
//
// The constructor picks a free loopback port and makes a temporary directory
// holding zoo.cfg, the data directory and the server's log; nothing runs yet.
// `Start` launches java and waits until the server answers "srvr" with its
// mode. `Stop` and `Start` again (or `Restart`) keep the port and the data,
// so sessions and nodes survive a restart as they would on a real server.
// The destructor kills the server by its pid and removes the directory.
//
// Start the server from the thread that will outlive it (the test's main
// thread): the server is also killed when that thread ends, so a crashed test
// leaves no java behind. Not safe for concurrent use from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/base/error.h"
#include "testing/temp_dir.h"

namespace peers {

class ZooKeeperServer {
 public:
  ZooKeeperServer();
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // Starts the server and waits until it serves; an error carries the end
  // of the server's log.
  common::Error Start(std::chrono::seconds timeout = std::chrono::seconds(120));
  // Ends the server (SIGTERM, SIGKILL after 15 s) and reaps it.
  void Stop();
  // Ends the server at once (SIGKILL) and reaps it.
  void Kill();
  common::Error Restart(std::chrono::seconds timeout = std::chrono::seconds(120));
  bool Running() const { return pid_ > 0; }

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form the client's server list takes.
  std::string address() const;
  const std::string& dir() const { return dir_; }

  // The answer to a four-letter command ("srvr", "ruok", "dump"), through
  // nc as an operator would ask it; empty when the server does not answer.
  std::string FourLetterWord(const std::string& cmd) const;
  // The last lines of the server's log.
  std::string LogTail() const;

 private:
  common::Error startOnce(std::chrono::seconds timeout);
  void writeConfig() const;
  void reap(std::chrono::milliseconds wait);

  agenttest::TempDir tmp_{"zktest"};
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace peers
