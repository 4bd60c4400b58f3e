#include "quillon/utils/zookeeper/zk/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/base/strfmt.h"

namespace quillon::zk {

const common::Error ErrEOF("EOF");

namespace {

common::Error addrError(std::string_view hostport, const char* why) {
  return common::Error(common::Sprintf("address %s: %s", hostport, why));
}

std::string errnoText(int err) { return common::ErrnoText(err); }

}  // namespace

common::Error SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  std::string_view h;
  std::string_view p;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    h = hp.substr(1, end - 1);
    std::string_view rest = hp.substr(end + 1);
    if (rest.empty()) return addrError(hp, "missing port in address");
    if (rest[0] != ':') return addrError(hp, "unexpected text after ']' in address");
    p = rest.substr(1);
    if (h.find_first_of("[]") != std::string_view::npos)
      return addrError(hp, "unexpected '[' or ']' in address");
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return addrError(hp, "missing port in address");
    h = hp.substr(0, colon);
    p = hp.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return addrError(hp, "too many colons in address");
    if (h.find_first_of("[]") != std::string_view::npos)
      return addrError(hp, "unexpected '[' or ']' in address");
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value > 65535)
    return addrError(hp, "invalid port");
  *host = std::string(h);
  *port = std::string(p);
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[";
    out += host;
    out += "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

common::Error LookupHost(const std::string& host, std::vector<std::string>* addrs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? common::ErrnoText(errno) : gai_strerror(rc);
    return common::Error(common::Sprintf("lookup %s: %s", host, why));
  }
  addrs->clear();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    std::string a = buf;
    bool seen = false;
    for (const std::string& x : *addrs) seen = seen || x == a;
    if (!seen) addrs->push_back(a);
  }
  freeaddrinfo(res);
  return {};
}

common::Error TcpConn::Dial(const std::string& address, std::chrono::nanoseconds timeout,
                            std::shared_ptr<TcpConn>* out) {
  auto fail = [&](const std::string& why) {
    return common::Error(common::Sprintf("dial tcp %s: %s", address, why));
  };
  std::string host, port;
  if (common::Error e = SplitHostPort(address, &host, &port); !e.ok()) return fail(e.message());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return fail(gai_strerror(rc));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(res);
    return fail("socket: " + errnoText(err));
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return fail("connect: " + errnoText(err));
  }
  if (rc != 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return fail("i/o timeout");
      }
      pollfd pfd{fd, POLLOUT, 0};
      int n = ::poll(&pfd, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return fail("poll: " + errnoText(err));
      }
      if (n > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) {
      ::close(fd);
      return fail("connect: " + errnoText(soerr));
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = std::make_shared<TcpConn>(fd, address);
  return {};
}

TcpConn::~TcpConn() { Close(); }

common::Error TcpConn::SetReadDeadline(Clock::time_point t) {
  if (fd_.load() < 0) return opError("set deadline", EBADF);
  readDeadline_.store(t.time_since_epoch().count());
  return {};
}

common::Error TcpConn::SetWriteDeadline(Clock::time_point t) {
  if (fd_.load() < 0) return opError("set deadline", EBADF);
  writeDeadline_.store(t.time_since_epoch().count());
  return {};
}

common::Error TcpConn::opError(const char* op, int err) const {
  return common::Error(common::Sprintf("%s tcp %s: %s", op, remote_, errnoText(err)));
}

common::Error TcpConn::waitFor(short events, const std::atomic<int64_t>& deadline, const char* op) {
  for (;;) {
    int timeout = -1;
    if (int64_t d = deadline.load(); d != 0) {
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms <= 0) return common::Error(common::Sprintf("%s tcp %s: i/o timeout", op, remote_));
      timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd pfd{fd_.load(), events, 0};
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return opError(op, errno);
    if (n > 0) return {};
  }
}

common::Error TcpConn::ReadFull(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_.load(), b + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return got == 0 ? ErrEOF : common::Error("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("read", errno);
    if (common::Error e = waitFor(POLLIN, readDeadline_, "read"); !e.ok()) return e;
  }
  return {};
}

common::Error TcpConn::WriteAll(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::send(fd_.load(), b + done, n - done, MSG_NOSIGNAL);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return opError("write", errno);
    if (common::Error e = waitFor(POLLOUT, writeDeadline_, "write"); !e.ok()) return e;
  }
  return {};
}

void TcpConn::Shutdown() {
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpConn::Close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace quillon::zk
