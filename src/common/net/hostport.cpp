/*
 * Splits and joins host:port strings and parses IP address text into 16 bytes. SplitHostPort takes
 * the last colon as the port separator and accepts colons in the host only inside a leading
 * bracket pair. ParseIp stores IPv4 addresses in IPv4-mapped IPv6 form, so IsLoopback tests one
 * representation for both families.
 */
#include "common/net/hostport.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace common::net {

namespace {
common::Error addrError(std::string_view addr, std::string_view what) {
  return common::Error("address " + std::string(addr) + ": " + std::string(what));
}

// The whole text must be digits, with no sign or space. So "080" passes as 80, while "+80", " 80"
// and "65536" fail.
bool numericPort(std::string_view p) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  return !p.empty() && ec == std::errc() && ptr == p.data() + p.size() && value <= 65535;
}
}  // namespace

common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr,
                                                                  PortRule rule) {
  size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return addrError(addr, "missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  // Example: in "[::1]:80", end is 4 and the last colon is 5, so host is "::1", j is 1 and k is 5.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return addrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return addrError(addr, "missing port in address");
    // When the ']' does not sit right before the last colon, a colon after it means the port holds
    // one, as in "[::1]:80:90". Anything else, as in "[::1]x:80", is a missing port.
    if (end + 1 != i) {
      if (addr[end + 1] == ':') return addrError(addr, "too many colons in address");
      return addrError(addr, "missing port in address");
    }
    host = addr.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = addr.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return addrError(addr, "too many colons in address");
    }
  }
  // j and k step past the brackets already accepted, so any other bracket is an error. For
  // example, "a]b:80" fails on its ']'.
  if (addr.substr(j).find('[') != std::string_view::npos) {
    return addrError(addr, "unexpected '[' in address");
  }
  if (addr.substr(k).find(']') != std::string_view::npos) {
    return addrError(addr, "unexpected ']' in address");
  }
  std::string_view port = addr.substr(i + 1);
  // Under any other rule the port text is returned unchecked, including an empty one.
  if (rule == PortRule::kNumeric && !numericPort(port)) return addrError(addr, "invalid port");
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Any colon marks an IPv6 literal that needs brackets to split back. For example, "::1" with
  // "80" gives "[::1]:80".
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

std::optional<IpBytes> ParseIp(std::string_view text) {
  // Text of INET6_ADDRSTRLEN bytes or more cannot be an address that inet_pton accepts, and it
  // would not fit buf with its terminator.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpBytes ip{};
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    // IPv4 becomes ::ffff:a.b.c.d, with bytes 10 and 11 set to 0xff and the four address bytes
    // last in network order.
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsLoopback(const IpBytes& ip) {
  static constexpr IpBytes v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t v4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip == v6Loopback) return true;
  // Every 127.x.y.z address counts as loopback for IPv4, but only ::1 counts for IPv6.
  return std::memcmp(ip.data(), v4Prefix, 12) == 0 && ip[12] == 127;
}

}  // namespace common::net
