// Network addresses as the agent's clients take them: "host:port", the host an
// IP literal or a name, an IPv6 literal in brackets ("[::1]:8433").
//
// The ZooKeeper client, the back-end channels, the proxy decision and the
// discovery of the agent's own address all split addresses here, so that one
// address is read the same way everywhere. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace common::net {

// What SplitHostPort asks of the port.
enum class PortRule {
  kAny,      // any text without ':', '[' or ']', also empty ("host:")
  kNumeric,  // a decimal number of at most 65535; else "address <addr>: invalid port"
};

// Splits "host:port" (brackets removed from an IPv6 host). Errors read
// "address <addr>: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address" and, under PortRule::kNumeric, "...
// invalid port".
common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr,
                                                                  PortRule rule = PortRule::kAny);

// "host:port", with the host in brackets when it contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;

// The address of a dotted IPv4 or an IPv6 literal (no brackets), or nothing.
std::optional<IpBytes> ParseIp(std::string_view text);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const IpBytes& ip);

}  // namespace common::net
