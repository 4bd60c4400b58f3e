// A route table served on a real listener on 127.0.0.1 (a free port) for the
// HTTP tests, with small client helpers. The listener is stopped and its
// connection threads are waited for when the fixture ends.
#pragma once

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/server.h"
#include "peers/zookeeper/loopback.h"

namespace agent::http::test {

class Served {
 public:
  explicit Served(std::vector<Route> routes, size_t maxConnections = kMaxConnections)
      : srv_(std::make_unique<Listener>(maxConnections)) {
    Mount(*srv_, std::move(routes));
    auto bound = srv_->Bind("127.0.0.1", 0);
    if (bound.ok()) port_ = *bound;
    thread_ = std::thread([this] { err_ = srv_->Serve(); });
  }
  ~Served() {
    srv_->Stop();
    thread_.join();
  }
  int port() const { return port_; }
  Listener& listener() { return *srv_; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    return c;
  }

 private:
  std::unique_ptr<Listener> srv_;
  int port_ = 0;
  common::Error err_;
  std::thread thread_;
};

// One reply read from `fd`: until its body (of Content-Length bytes) is
// whole, the connection ends, or nothing comes for `quiet`.
inline std::string ReadReply(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(30)) {
  std::string got;
  char buf[4096];
  while (peers::WaitReadable(fd, quiet)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::smatch m;
    std::string head = got.substr(0, end);
    size_t len = 0;
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) len = std::stoul(m[1]);
    if (got.size() >= end + 4 + len) break;
  }
  return got;
}

// Sends `request` on `fd` and reads one reply.
inline std::string RoundTrip(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "";
  return ReadReply(fd);
}

// POSTs a chunked body of `bytes` bytes in 1 MiB chunks to the server on
// 127.0.0.1:`port` without ever ending it (no last chunk), and returns what
// the server answers meanwhile ("" when nothing comes within a minute).
inline std::string PostUnendingChunkedBody(int port, const std::string& path, size_t bytes) {
  int fd = peers::DialLoopback(port);
  if (fd < 0) return "";
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "100000\r\n" + std::string(1 << 20, '{') + "\r\n";
  std::thread sender([&] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
      return;
    for (size_t sent = 0; sent < bytes; sent += 1 << 20) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(chunk.size()))
        return;
    }
  });
  std::string reply = ReadReply(fd, std::chrono::seconds(60));
  ::shutdown(fd, SHUT_RDWR);  // ends a sender the server no longer reads from
  sender.join();
  ::close(fd);
  return reply;
}

}  // namespace agent::http::test
