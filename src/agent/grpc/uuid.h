// Request identifiers.
//
// Every request that the agent makes itself carries a fresh random version-4
// UUID (RFC 4122) in its 36-character text form, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12. The 122 random bits come from the system's
// randomness, never from the process-wide pseudo-random engine, so that
// identifiers of concurrent requests and of restarted agents do not repeat.
// Thread-safe.
#pragma once

#include <string>

namespace agent::rpc {

std::string NewUUID();

}  // namespace agent::rpc
