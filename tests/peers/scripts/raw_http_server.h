// A loopback listener of the tests that answers every connection with
// scripted bytes, for the agent's own HTTP client: it records the exact
// request head each connection sent and replies in parts, late, malformed or
// not at all.
//
// It listens on 127.0.0.1 (or ::1) at a free port and serves one connection
// at a time: it reads up to the blank line that ends the request head, then
// writes the steps of the reply in order, each after its pause, and closes
// the connection (or, when told to hold, keeps it open until the server
// stops). Thread-safe; the destructor ends every wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class RawHttpServer {
 public:
  struct Step {
    std::chrono::milliseconds pause{0};
    std::string bytes;
  };
  struct Options {
    bool ipv6 = false;  // ::1 instead of 127.0.0.1
    bool hold = false;  // keep the connection open after the last step
  };

  explicit RawHttpServer(std::vector<Step> reply);
  RawHttpServer(std::vector<Step> reply, Options opt);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>", without a path.
  std::string base() const;
  // The request heads received, blank line included, in arrival order.
  std::vector<std::string> Requests() const;

 private:
  void serve(int conn);
  // Sleeps for `d` unless the server stops first; false when it stops.
  bool pause(std::chrono::milliseconds d);

  const std::vector<Step> reply_;
  const Options opt_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
};

}  // namespace peers
