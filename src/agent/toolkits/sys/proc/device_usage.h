// The capacity of one mounted file system.
//
// `BuildDeviceUsage` asks the kernel for the statistics of the file system
// mounted at `mountPoint` (under the host root) and works out bytes and
// inodes used and free. Space is counted as the unprivileged user sees it:
// free is what is available, and the used share is used / (used + available),
// so the blocks reserved for root count as neither. A file system with no
// blocks, or with neither used nor available ones, reads 100 % used; nothing
// divides by zero. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/base/error.h"

namespace agent::sys {

struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;  // 1 or 0
};

// The figures of a statfs answer that the capacity needs.
struct FsStats {
  uint64_t Blocks = 0, Bfree = 0, Bavail = 0, Files = 0, Ffree = 0, Frsize = 0;
};

common::Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice,
                                             const std::string& mountPoint,
                                             const std::string& readOnly);

// The arithmetic of BuildDeviceUsage on given statistics.
DeviceUsage DeviceUsageOf(const std::string& mountDevice, const std::string& mountPoint,
                          const std::string& readOnly, const FsStats& st);

// Replaces the statfs call (given the path under the host root); null
// restores it.
void SetStatfsForTest(std::function<common::Result<FsStats>(const std::string& path)> fn);

}  // namespace agent::sys
