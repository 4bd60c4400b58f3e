// InitLocalIp: the agent's address from sshd's ListenAddress or from the
// local end of a connection to a ZooKeeper server.
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/net/dial.h"
#include "common/net/hostport.h"
#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"

namespace agent::config {

namespace {

// The limit for one attempt, covering both the lookup and the connect.
constexpr auto kDialLimit = std::chrono::seconds(10);
// The pause after each failed attempt, including the tenth.
constexpr auto kDialPause = std::chrono::seconds(6);
// The number of attempts per ZooKeeper server before moving to the next.
constexpr int kDialAttempts = 10;

// Example: "a:2181,b:2181" gives {"a:2181", "b:2181"}. An empty string gives one empty item, and
// "a," gives "a" and "". An empty item later fails in dialTCP as a missing address.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

// Host and port of "host:port" or "[v6]:port"; "host:" dials port 0.
common::Error splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto split = common::net::SplitHostPort(addr);
  if (!split.ok()) return split.error();
  host = std::move(split->first);
  // An empty port after the colon is dialled as port 0.
  port = split->second.empty() ? "0" : std::move(split->second);
  return {};
}

std::string hostText(const sockaddr_storage& sa) {
  // Sized for the longest IPv6 text plus '%', an interface name and the terminator.
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return buf;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  // An IPv4-mapped address (::ffff:a.b.c.d) is shown as dotted IPv4 taken from its last four
  // bytes.
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    ::inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string out = buf;
  // A nonzero scope id is appended as "%eth0", or as the number itself when no interface has that
  // index.
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += ::if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
  }
  return out;
}

std::string endpointText(const sockaddr* sa) {
  sockaddr_storage ss{};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    std::memcpy(&ss, sa, sizeof(sockaddr_in));
    port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    return hostText(ss) + ":" + std::to_string(port);
  }
  std::memcpy(&ss, sa, sizeof(sockaddr_in6));
  port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  return "[" + hostText(ss) + "]:" + std::to_string(port);
}

using common::net::Endpoint;

// getaddrinfo into endpoints; its return code.
int lookupNow(const std::string& host, const std::string& port, int flags,
              std::vector<Endpoint>& out) {
  return common::net::LookupEndpoints(host.empty() ? nullptr : host.c_str(), port, flags, &out);
}

// An address in numeric form is taken at once. A name may need the network,
// and getaddrinfo has no time limit of its own: it runs on a thread of its
// own so that the dial limit covers the lookup too. A late answer is dropped.
common::Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port,
                                              std::chrono::steady_clock::time_point deadline) {
  auto failed = [&](const std::string& why) {
    return common::Error("dial tcp: lookup " + host + ": " + why);
  };
  auto result = [&](int rc, std::vector<Endpoint> out) -> common::Result<std::vector<Endpoint>> {
    // EAI_NONAME reads "no such host", giving for example "dial tcp: lookup zk1: no such host".
    if (rc != 0) return failed(rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
    if (out.empty()) return failed("no suitable address");
    return out;
  };
  if (!host.empty()) {
    std::vector<Endpoint> out;
    // With AI_NUMERICHOST, getaddrinfo answers only numeric addresses. EAI_NONAME here means the
    // host is a name, so the code falls through to the threaded lookup; any other result is final.
    // An empty host skips this step.
    int rc = lookupNow(host, port, AI_NUMERICHOST, out);
    if (rc != EAI_NONAME) return result(rc, std::move(out));
  }

  std::vector<Endpoint> out;
  std::optional<int> rc;
  try {
    rc = common::net::LookupBefore(
        [host, port](std::vector<Endpoint>* found) { return lookupNow(host, port, 0, *found); },
        deadline, "ip-lookup", &out);
  } catch (const std::system_error& e) {
    return failed(e.what());
  }
  // An empty result means the deadline passed before the lookup answered.
  if (!rc) return failed("i/o timeout");
  return result(*rc, std::move(out));
}

// One connection attempt to one resolved address before the deadline.
common::Result<int> connectOne(const Endpoint& to, std::chrono::steady_clock::time_point deadline) {
  auto fd = common::net::ConnectWithDeadline(to, deadline);
  if (fd.ok()) return fd;
  std::string target = endpointText(reinterpret_cast<const sockaddr*>(&to.addr));
  return common::Error("dial tcp " + target + ": " + fd.error().message());
}

// A TCP connection to "host:port" within the time limit (lookup included);
// the first error when every resolved address fails.
common::Result<int> dialTCP(const std::string& addr, std::chrono::steady_clock::duration limit) {
  if (addr.empty()) return common::Error("dial tcp: missing address");
  std::string host, port;
  if (auto err = splitHostPort(addr, host, port); !err.ok())
    return common::Error("dial tcp: " + err.message());
  // One deadline covers the lookup and every address tried, so later addresses get whatever time
  // remains.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto endpoints = resolve(host, port, deadline);
  if (!endpoints.ok()) return endpoints.error();
  // A default Error is ok, so only the first failure is stored. resolve never returns an empty
  // list, so a non-ok error is what reaches the return.
  common::Error first;
  for (const auto& e : *endpoints) {
    auto fd = connectOne(e, deadline);
    if (fd.ok()) return fd;
    if (first.ok()) first = fd.error();
  }
  return first;
}

// The host part of the connection's local end; for IPv6 the whole address,
// not the text up to its first ':'.
common::Result<std::string> localHost(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return common::ErrnoError("getsockname", "", errno);
  return hostText(ss);
}

}  // namespace

bool ConfiguredAddress(const std::string& ip) {
  static const RE2& pattern = *new RE2(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return RE2::PartialMatch(ip, pattern);
}

void InitLocalIp(bool flag) {
  // An SSH listen address wins outright; no ZooKeeper server is dialled.
  if (auto ssh = getSSHAddr()) {
    Write([&](GlobalConfig& c) { c.Ip = *ssh; });
    quillon::log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    return;
  }

  // zk is copied out under the shared lock, so the long dialling below holds no lock.
  std::string zk = Read([](const GlobalConfig& c) { return c.Zk; });
  for (const auto& item : splitComma(zk)) {
    for (int i = 0; i < kDialAttempts; ++i) {
      common::Error err;
      auto fd = dialTCP(item, kDialLimit);
      if (fd.ok()) {
        auto host = localHost(*fd);
        ::close(*fd);
        if (host.ok()) {
          if (flag) {
            quillon::log::StdPrintln("[INFO][config][InitLocalIp] get local ip success:", *host);
          } else {
            quillon::log::INFO("[INFO][config][InitLocalIp] get local ip success:", *host);
          }
          // Only the first server and attempt that yields a local host sets ip; the function then
          // returns.
          Write([&](GlobalConfig& c) { c.Ip = *host; });
          return;
        }
        err = host.error();
      } else {
        err = fd.error();
      }
      quillon::log::StdPrintln("[ERROR][config][InitLocalIp] get local addr failed", err,
                               "dial count:", i);
      common::SleepFor(kDialPause);
    }
    quillon::log::StdPrintln("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=",
                             item);
  }
  // Reached only after every attempt on every server has failed; this ends the process.
  quillon::log::StdFatalln(
      "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
}

}  // namespace agent::config
