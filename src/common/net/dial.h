// Name resolution and TCP connection set-up with a deadline.
//
// `LookupEndpoints` and `LookupHost` wrap getaddrinfo for stream sockets;
// `ConnectWithDeadline` opens a non-blocking connection to one resolved
// address and waits for it no later than a deadline on the monotonic clock.
// Errors name the failed step ("socket: ...", "connect: ...", "poll: ...",
// "i/o timeout"); callers put their own "dial tcp <address>: " in front.
//
// getaddrinfo has no time limit of its own: a caller that must bound a lookup
// of a name runs it on a task of its own. Pure functions, thread-safe.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace common::net {

// One resolved address (IPv4 or IPv6) with its port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// getaddrinfo(host, port) for TCP with the given AI_* flags; null host is the
// loopback address. Appends the IPv4 and IPv6 results in the resolver's order
// and returns getaddrinfo's code (0 on success).
int LookupEndpoints(const char* host, const std::string& port, int flags,
                    std::vector<Endpoint>* out);

// Runs `lookup` (a getaddrinfo of a name, which may need the network and has
// no time limit) on a task of its own named `task` and waits for it no later
// than `deadline`: its return code with its endpoints in `out`, or nothing
// once the deadline has passed (the task runs on and its late answer is
// dropped). A task that cannot be started throws std::system_error.
std::optional<int> LookupBefore(std::function<int(std::vector<Endpoint>*)> lookup,
                                std::chrono::steady_clock::time_point deadline,
                                std::string_view task, std::vector<Endpoint>* out);

// The addresses of a host name or address literal in numeric text, in the
// resolver's order without repeats; "lookup <host>: <reason>" when there are
// none.
common::Error LookupHost(const std::string& host, std::vector<std::string>* addrs);

// A connected, non-blocking, close-on-exec TCP socket to `to`, or the error of
// the first step that failed; "i/o timeout" once the deadline has passed.
// The descriptor belongs to the caller.
common::Result<int> ConnectWithDeadline(const Endpoint& to,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace common::net
