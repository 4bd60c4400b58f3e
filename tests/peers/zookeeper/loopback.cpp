/*
 * Opens, dials and polls TCP sockets on the loopback interface only; these are the socket helpers
 * shared by the fake peer, the relay and the server fixture. Every helper builds its address with
 * one function, and a listener asked for port 0 reports the port the kernel chose.
 */
#include "peers/zookeeper/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace peers {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

int ListenLoopback(int port, int* boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // SO_REUSEADDR lets a port whose earlier connections linger in TIME_WAIT be bound again at once.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, and getsockname reads it back so *boundPort holds the
  // real number.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

int FreeLoopbackPort() {
  int port = 0;
  int fd = ListenLoopback(0, &port);
  // The probe listener is closed at once, so the port is free but not reserved, and another
  // process may take it before it is used.
  if (fd >= 0) ::close(fd);
  return port;
}

int DialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // A signal that interrupts poll restarts the wait, again with the full timeout.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace peers
