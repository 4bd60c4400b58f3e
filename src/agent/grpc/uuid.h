// Request identifiers.
//
// Every request that the agent makes itself carries a fresh random version-4
// UUID (RFC 4122) in its 36-character text form, lower-case hexadecimal in
// groups of 8, 4, 4, 4 and 12. The 122 random bits come from the system's
// randomness, never from the process-wide pseudo-random engine, so that
// identifiers of concurrent requests and of restarted agents do not repeat.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/base/error.h"

namespace agent::rpc {

// Waits for the kernel's randomness rather than failing.
std::string NewUUID();

// The same, but an error when the system's randomness cannot be read (other
// than an interrupted read, which is retried), so that the caller can refuse
// to send rather than wait without end.
common::Result<std::string> TryNewUUID();

// Replaces the random source of TryNewUUID (nullptr restores getrandom).
// Tests only; calls running meanwhile use the old source or the new one.
void SetUUIDSourceForTest(std::function<common::Error(void* buf, size_t len)> fill);

}  // namespace agent::rpc
