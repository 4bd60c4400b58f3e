/*
 * Tests name lookup and deadline-bound TCP dialing against sockets the test opens itself on
 * 127.0.0.1. LoopbackSocket binds port 0 so the kernel picks a free port, then reads that port
 * back with getsockname. It listens only when given a non-negative backlog, and a failed setup
 * leaves port at 0, which each test asserts against. Its endpoint() turns the port into an
 * Endpoint through LookupEndpoints, as a caller of ConnectWithDeadline would. The dial tests cover
 * a successful connect, a refused one, and deadlines that expire during a stalled handshake or
 * have already passed.
 */
#include "common/net/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace common::net {
namespace {

using std::chrono::steady_clock;
using ::testing::HasSubstr;

// A TCP socket bound to 127.0.0.1 on a free port; listening with the given
// backlog unless backlog is negative.
struct LoopbackSocket {
  int fd = -1;
  uint16_t port = 0;

  explicit LoopbackSocket(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // Each step runs only if the earlier ones succeeded, so errno in the message belongs to the
    // first failed step.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
      ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
      return;
    }
    // getsockname filled in sin_port in network byte order.
    port = ntohs(sa.sin_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }

  // Yields a default Endpoint when lookup returns nothing, so a failed lookup shows up as a failed
  // dial.
  Endpoint endpoint() const {
    std::vector<Endpoint> eps;
    EXPECT_EQ(LookupEndpoints("127.0.0.1", std::to_string(port), AI_NUMERICHOST, &eps), 0);
    return eps.empty() ? Endpoint{} : eps.front();
  }
};

// Remote port of a connected socket, or 0 when getpeername fails.
uint16_t peerPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

TEST(LookupEndpoints, NumericAndLoopbackForms) {
  std::vector<Endpoint> eps;
  // Lookup returns 0 on success and a getaddrinfo-style EAI_ code otherwise. A numeric host and
  // service give exactly one IPv4 endpoint.
  ASSERT_EQ(LookupEndpoints("127.0.0.1", "2181", AI_NUMERICHOST | AI_NUMERICSERV, &eps), 0);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].addr.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&eps[0].addr)->sin_port), 2181);

  eps.clear();
  ASSERT_EQ(LookupEndpoints(nullptr, "2181", 0, &eps), 0);  // no host: loopback
  ASSERT_FALSE(eps.empty());

  eps.clear();
  EXPECT_EQ(LookupEndpoints("not-an-address", "2181", AI_NUMERICHOST, &eps), EAI_NONAME);
  EXPECT_TRUE(eps.empty());

  std::vector<std::string> addrs;
  ASSERT_TRUE(LookupHost("127.0.0.1", &addrs).ok());
  EXPECT_EQ(addrs, std::vector<std::string>{"127.0.0.1"});
  // The message puts the host between "lookup " and ": ", so an empty host gives "lookup : ".
  EXPECT_THAT(LookupHost("", &addrs).message(), HasSubstr("lookup : "));
}

TEST(ConnectWithDeadline, ConnectsToALoopbackListener) {
  LoopbackSocket listener(16);
  ASSERT_NE(listener.port, 0);
  auto fd =
      ConnectWithDeadline(listener.endpoint(), steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(peerPort(*fd), listener.port);
  // The dialed descriptor is left non-blocking and close-on-exec.
  int flags = ::fcntl(*fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  // Accepting takes the queued connection off the listener before both ends are closed.
  int server = ::accept(listener.fd, nullptr, nullptr);
  EXPECT_GE(server, 0);
  if (server >= 0) ::close(server);
  ::close(*fd);
}

TEST(ConnectWithDeadline, RefusedPortIsAConnectError) {
  LoopbackSocket bound(-1);  // bound, not listening: the kernel refuses
  ASSERT_NE(bound.port, 0);
  auto fd = ConnectWithDeadline(bound.endpoint(), steady_clock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "connect: connection refused");
}

TEST(ConnectWithDeadline, ExpiresOnAListenerThatTakesNoMore) {
  // A listener that never accepts, with the smallest backlog: once its queue
  // is full the kernel drops further handshakes, so a dial can only wait.
  LoopbackSocket listener(0);
  ASSERT_NE(listener.port, 0);
  const auto limit = std::chrono::milliseconds(200);
  std::vector<int> queued;
  bool expired = false;
  // Dials that complete stay open so they keep occupying the listener's queue. The loop stops at
  // the first failure, which must be the timeout, or after 16 dials.
  for (int i = 0; i < 16 && !expired; ++i) {
    auto start = steady_clock::now();
    auto fd = ConnectWithDeadline(listener.endpoint(), start + limit);
    if (fd.ok()) {
      queued.push_back(*fd);
      continue;
    }
    EXPECT_EQ(fd.error().message(), "i/o timeout");
    // The timeout must not be reported before the deadline has passed.
    EXPECT_GE(steady_clock::now() - start, limit);
    expired = true;
  }
  EXPECT_TRUE(expired) << "every dial was taken; queued " << queued.size();
  for (int fd : queued) ::close(fd);

  // A deadline already passed fails without waiting for the handshake.
  auto fd = ConnectWithDeadline(listener.endpoint(), steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "i/o timeout");
}

}  // namespace
}  // namespace common::net
