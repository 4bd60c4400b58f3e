/*
 * Carries the ZooKeeper client's bytes over TCP. Dial connects to an address literal with a time
 * limit and disables Nagle's delay. ReadFull and WriteAll loop over recv and send until every byte
 * is moved. When a call reports EAGAIN, waitFor polls for readiness up to the deadline kept in an
 * atomic. Shutdown wakes blocked calls without freeing the descriptor, and Close frees it once.
 * DialServer goes through a replaceable dialer that tests install with SetDialForTest.
 */
#include "quillon/utils/zookeeper/zk/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/base/strfmt.h"
#include "common/net/dial.h"
#include "common/net/hostport.h"

namespace quillon::zk {

// Never destroyed: tasks may use them while the process exits.
const common::Error& ErrEOF = *new common::Error("EOF");

namespace {

std::string errnoText(int err) { return common::ErrnoText(err); }

}  // namespace

common::Error SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto split = common::net::SplitHostPort(hp, common::net::PortRule::kNumeric);
  if (!split.ok()) return split.error();
  *host = std::move(split->first);
  *port = std::move(split->second);
  return {};
}

common::Error TcpConn::Dial(const std::string& address, std::chrono::nanoseconds timeout,
                            std::shared_ptr<TcpConn>* out) {
  // Every dial failure message starts with "dial tcp" and the address as given.
  auto fail = [&](const std::string& why) {
    return common::Error(common::Sprintf("dial tcp %s: %s", address, why));
  };
  std::string host, port;
  if (common::Error e = SplitHostPort(address, &host, &port); !e.ok()) return fail(e.message());
  // Only address literals come here: the server list was resolved up front.
  std::vector<common::net::Endpoint> endpoints;
  // AI_NUMERICHOST and AI_NUMERICSERV make a host name fail here instead of starting a DNS lookup.
  if (int rc = common::net::LookupEndpoints(host.c_str(), port, AI_NUMERICHOST | AI_NUMERICSERV,
                                            &endpoints);
      rc != 0)
    return fail(gai_strerror(rc));
  if (endpoints.empty()) return fail(gai_strerror(EAI_NONAME));
  // Only the first endpoint is tried; its failure fails the dial.
  auto fd = common::net::ConnectWithDeadline(endpoints.front(), Clock::now() + timeout);
  if (!fd.ok()) return fail(fd.error().message());
  int one = 1;
  // TCP_NODELAY sends small request packets at once instead of holding them for coalescing.
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = std::make_shared<TcpConn>(*fd, address);
  return {};
}

TcpConn::~TcpConn() { Close(); }

common::Error TcpConn::SetReadDeadline(Clock::time_point t) {
  if (fd_.load() < 0) return opError("set deadline", EBADF);
  // The deadline is stored as clock ticks in an atomic, so the reading task sees a change without
  // a lock. A default time_point stores 0, which means no deadline.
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
      // The remaining time is rounded up to whole milliseconds, so 1.2 ms polls for 2 ms and 0.3
      // ms for 1 ms. Only a deadline already reached gives a timeout, and long waits are capped at
      // 2^30 ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (ms <= 0) return common::Error(common::Sprintf("%s tcp %s: i/o timeout", op, remote_));
      timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd pfd{fd_.load(), events, 0};
    // A poll that times out returns 0 and the loop runs again. The next pass finds the deadline
    // passed and reports "i/o timeout", unless the deadline was cleared in the meantime.
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return opError(op, errno);
    // Any readiness, including error or hangup, returns here; the caller's retried recv or send
    // then reports the actual failure.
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
    // recv returning 0 means the peer closed the stream. This gives ErrEOF only if none of the n
    // bytes arrived, otherwise "unexpected EOF".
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
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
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
  // Shutdown leaves the descriptor open, so a read or write running in another task still uses a
  // valid fd and returns.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TcpConn::Close() {
  // exchange makes only the first Close release the fd. After it, fd() is -1 and both deadline
  // setters fail with EBADF.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

namespace {
std::mutex dialMu;
DialFunc& dialForTest() {
  // Allocated and never destroyed, like ErrEOF, so a dial made while the process exits does not
  // touch a destroyed object.
  static DialFunc& f = *new DialFunc();
  return f;
}
}  // namespace

void SetDialForTest(DialFunc dial) {
  std::lock_guard<std::mutex> lock(dialMu);
  dialForTest() = std::move(dial);
}

common::Error DialServer(const std::string& address, std::chrono::nanoseconds timeout,
                         std::shared_ptr<TcpConn>* out) {
  DialFunc dial;
  {
    std::lock_guard<std::mutex> lock(dialMu);
    // The dialer is copied under the mutex and called outside it, so a slow dial does not hold
    // dialMu.
    dial = dialForTest();
  }
  if (dial) return dial(address, timeout, out);
  return TcpConn::Dial(address, timeout, out);
}

}  // namespace quillon::zk
