// The counters of the block devices.
//
// `ListDiskStats` reads the host's /proc/diskstats on every call and gives
// one record per device that has completed a read, in file order. Rows whose
// field count does not fit the running kernel's release are left out (and
// logged, see kernel_version.h). A field that is no number fails the whole
// call. Every record of one call carries the same reading time. Stateless and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

struct DiskStats {
  int64_t Major = 0;  // not read: always 0
  int64_t Minor = 0;
  std::string Device;
  // The kernel's counters in its column order: sectors of 512 bytes, times in
  // milliseconds.
  uint64_t ReadRequests = 0, ReadMerged = 0, ReadSectors = 0, MsecRead = 0;
  uint64_t WriteRequests = 0, WriteMerged = 0, WriteSectors = 0, MsecWrite = 0;
  uint64_t IosInProgress = 0, MsecTotal = 0, MsecWeightedTotal = 0;
  // When the file was read (the process clock): the time of day, and the
  // monotonic time that rates are measured on.
  std::chrono::system_clock::time_point TS;
  std::chrono::steady_clock::time_point Mono;
};

common::Result<std::vector<DiskStats>> ListDiskStats();

}  // namespace agent::sys
