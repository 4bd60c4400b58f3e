// The agent's own process figures, read from the proc file system at each
// call (nothing is cached): CPU time, memory, threads, descriptors and the
// start time. Used by the statistics snapshot and by the exposition's
// process families.
//
// Every function reads only files of the calling process and may be called
// from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace agent::http {

struct SelfStat {
  double cpuSeconds = 0;      // user and system time since the process started
  int64_t threads = 0;        // tasks the process runs now
  uint64_t virtualBytes = 0;  // size of the address space
  uint64_t residentBytes = 0;
  int64_t startMillis = 0;  // Unix time of the start, in milliseconds
};

// One read of /proc/self/stat (and of the boot time in /proc/stat).
common::Result<SelfStat> ReadSelfStat();

// Open descriptors (entries of /proc/self/fd) and the soft descriptor limit.
common::Result<int64_t> OpenFds();
common::Result<int64_t> MaxFds();

// The figures of the statistics snapshot:
//   GetCPUPercent: CPU time since start over wall time since start, times
//     100; 0 when no time has passed.
//   GetMemUsage: resident set size in whole MiB (rounded down).
//   GetCreateTime: the start time (to the second) as RFC 3339 text with the
//     local zone's offset, e.g. "2026-12-16T15:04:05+01:00".
common::Result<double> GetCPUPercent();
common::Result<int32_t> GetMemUsage();
common::Result<std::string> GetCreateTime();

}  // namespace agent::http
