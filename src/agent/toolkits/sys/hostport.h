// Network addresses: "host:port", the host an IP literal or a name, an IPv6
// literal in brackets ("[::1]:8433"). Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"

namespace agent::sys {

// Splits "host:port" (brackets removed from an IPv6 host). The port may be
// empty ("host:"). Errors read "address <addr>: missing port in address",
// "... too many colons in address", "... missing ']' in address",
// "... unexpected '[' in address" or "... unexpected ']' in address".
common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;

// The address of a dotted IPv4 or an IPv6 literal (no brackets), or nothing.
std::optional<IpBytes> ParseIp(std::string_view text);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const IpBytes& ip);

}  // namespace agent::sys
