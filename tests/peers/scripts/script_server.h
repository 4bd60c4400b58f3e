// A loopback HTTP server of the tests that serves files by path, for the
// plug-in script download and other HTTP GETs of the agent.
//
// It listens on 127.0.0.1 at a free port. Every request is recorded (method
// and request target as sent, so a request through a proxy shows its
// absolute URL). Files are set by path ("/a.sh"); a missing path answers 404.
// A delay can be set per path, and a path can be held until released, for
// tests that need a download in progress. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace peers {

class ScriptServer {
 public:
  ScriptServer();
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string base() const;

  void SetFile(const std::string& path, std::string body, int status = 200);
  void Remove(const std::string& path);
  // Requests of `path` wait until Release(path) (or the server stops); the
  // first part of the body is sent before the wait, so the client sees a
  // download in progress.
  void Hold(const std::string& path);
  void Release(const std::string& path);
  void SetDelay(const std::string& path, std::chrono::milliseconds d);

  // Request targets in arrival order.
  std::vector<std::string> Requests() const;
  int Count(const std::string& target) const;
  // Requests of `target` that are being answered now.
  int InFlight(const std::string& target) const;
  bool WaitForCount(const std::string& target, int n, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    std::string body;
    int status = 200;
    bool held = false;
    std::chrono::milliseconds delay{0};
  };
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Entry> files_;
  std::vector<std::string> requests_;
  std::map<std::string, int> inFlight_;
};

}  // namespace peers
