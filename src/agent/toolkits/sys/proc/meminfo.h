// The memory figures of the host's /proc/meminfo, in kB as the file gives
// them. A key missing from the file leaves its field 0 (older kernels have no
// "MemAvailable:"); a line whose number does not parse is passed over.
// Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

struct Mem {
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;  // SwapTotal - SwapFree, never below 0
  uint64_t SwapFree = 0;
};

// The keys that MemInfo keeps.
inline constexpr std::array<std::string_view, 7> WANT{
    "Buffers:", "Cached:", "MemTotal:", "MemFree:", "MemAvailable:", "SwapTotal:", "SwapFree:"};

common::Result<Mem> MemInfo();

}  // namespace agent::sys
