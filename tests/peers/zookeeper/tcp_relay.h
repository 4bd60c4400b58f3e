// A loopback TCP relay in front of a server, for tests that need to hold,
// silence or bridge the client's connections.
//
// Every connection accepted on the relay's port is carried to
// 127.0.0.1:<upstream>. The upstream dial is retried until it succeeds (for
// at most `upstreamWait`), so a relay bridges a server restart: the client's
// bytes wait in the socket meanwhile. `Hold` keeps new connections from
// being carried until `Release`; `Freeze` stops moving bytes on every
// connection (both ends see silence) until `Thaw`. Controls may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class TcpRelay {
 public:
  explicit TcpRelay(int upstreamPort,
                    std::chrono::milliseconds upstreamWait = std::chrono::seconds(60));
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }
  std::string address() const;
  int accepted() const { return accepted_.load(); }
  // Connections carried to the upstream so far.
  int bridged() const { return bridged_.load(); }

  void Hold();
  void Release();
  void Freeze();
  void Thaw();

 private:
  void acceptLoop();
  void carry(int client);
  bool waitWhile(const std::atomic<bool>& flag);

  int upstreamPort_;
  std::chrono::milliseconds upstreamWait_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> bridged_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;  // every open socket, for shutdown at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace peers
