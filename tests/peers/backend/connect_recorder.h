// A loopback HTTP CONNECT proxy that records what it is asked and tunnels
// every request to one fixed upstream port on 127.0.0.1, whatever host the
// request names, so that a test can proxy a connection "to" any address
// while only loopback is ever dialled.
//
// For each accepted connection it reads the request head (up to the blank
// line), records it, answers "HTTP/1.1 200 Connection established" and
// then carries bytes both ways until either side closes. Readers may be
// called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class ConnectRecorder {
 public:
  explicit ConnectRecorder(int upstreamPort);
  ~ConnectRecorder();
  ConnectRecorder(const ConnectRecorder&) = delete;
  ConnectRecorder& operator=(const ConnectRecorder&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // The request heads received, each as sent ("CONNECT host:port HTTP/1.1"
  // followed by its header lines, separated by "\r\n").
  std::vector<std::string> Requests() const;
  // Only their first lines.
  std::vector<std::string> ConnectLines() const;

 private:
  void acceptLoop();
  void serve(int client);

  int upstreamPort_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace peers
