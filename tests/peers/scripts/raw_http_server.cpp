/*
 * Implements the scripted raw-socket server. The constructor binds a loopback socket to port 0,
 * reads back the port the kernel chose, and starts one thread that accepts and serves connections
 * one after another. Each connection gets the same reply steps. The destructor sets stopping_
 * under mu_ and notifies stop_, which ends any pause or hold. It then shuts down the listening
 * socket, which makes accept4 fail and the thread return.
 */
#include "peers/scripts/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace peers {

RawHttpServer::RawHttpServer(std::vector<Step> reply) : RawHttpServer(std::move(reply), {}) {}

RawHttpServer::RawHttpServer(std::vector<Step> reply, Options opt)
    : reply_(std::move(reply)), opt_(opt) {
  sockaddr_storage ss{};
  // Set per family below, because bind and getsockname need the exact address size.
  socklen_t len = 0;
  if (opt_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Setup failures abort, since no test can run without the listener.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    std::abort();
  }
  // The port is stored in host byte order.
  port_ = ntohs(opt_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Fails once the destructor shuts the socket down, ending the thread.
      if (conn < 0) return;
      serve(conn);
      ::close(conn);
    }
  });
}

RawHttpServer::~RawHttpServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string RawHttpServer::base() const {
  return (opt_.ipv6 ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool RawHttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate returns true on stop, so negating it gives true only when the whole pause
  // elapsed.
  return !stop_.wait_for(lock, d, [&] { return stopping_; });
}

void RawHttpServer::serve(int conn) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    // On EOF or error the partial head is still recorded. Any bytes read past the blank line stay
    // in the recorded head.
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  for (const Step& s : reply_) {
    // A zero pause does not wait. A stop during a pause drops the remaining steps.
    if (s.pause.count() > 0 && !pause(s.pause)) return;
    // A send error ends the reply early.
    if (!s.bytes.empty() && ::send(conn, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0) return;
  }
  // While held, this connection blocks the single serving thread, so later connections wait in the
  // backlog until the server stops.
  if (opt_.hold) {
    std::unique_lock lock(mu_);
    stop_.wait(lock, [&] { return stopping_; });
  }
}

}  // namespace peers
