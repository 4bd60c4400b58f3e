// The process-wide pseudo-random source.
//
// One engine behind a mutex serves every task (pauses, random picks, first
// offsets). Tests replace it with `SetRandIntForTest`. UUIDs do not come from
// here: they use the system's randomness (`RandomBytes`). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace common {

// A uniform integer in [0, n); 0 when n <= 0.
int64_t RandInt(int64_t n);

// Replaces the source of RandInt (nullptr restores the engine).
void SetRandIntForTest(std::function<int64_t(int64_t)> fn);

// Fills buf with bytes of the system's randomness (getrandom).
void RandomBytes(void* buf, size_t len);

}  // namespace common
