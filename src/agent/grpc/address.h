// Back-end addresses: "host:port", the host an IP literal or a name, an IPv6
// literal in brackets ("[::1]:8433"). Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/net/hostport.h"

namespace agent::rpc {

// Refuses, before any dial, an address that cannot name a back-end service:
// "empty address" for an empty one, "address <addr>: missing port in address"
// for one without a port (also "host:"), and the other errors of
// SplitHostPort.
common::Error CheckAddress(std::string_view addr);

// The address helpers are shared with the other network clients of the agent.
using common::net::IpBytes;
using common::net::IsLoopback;
using common::net::ParseIp;
using common::net::SplitHostPort;

}  // namespace agent::rpc
