/*
 * Computes the capacity figures of one mounted file system from a statfs call on the mount point
 * mapped under the host root. BuildDeviceUsage takes the statistics either from the real call or
 * from a function installed by SetStatfsForTest. That function is kept in a process-wide slot
 * guarded by a mutex. The statistics then go to DeviceUsageOf for the arithmetic.
 */
#include "agent/toolkits/sys/proc/device_usage.h"

#include <sys/statfs.h>

#include <cerrno>
#include <mutex>

#include "common/base/error.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

struct Seam {
  std::mutex mu;
  std::function<common::Result<FsStats>(const std::string&)> fn;
};
Seam& seam() {
  // Allocated once and never freed, so the slot outlives static destruction at exit.
  static Seam& s = *new Seam;
  return s;
}

common::Result<FsStats> statfsOf(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return common::Error(ErrnoText(errno));
  FsStats s;
  s.Blocks = st.f_blocks;
  s.Bfree = st.f_bfree;
  s.Bavail = st.f_bavail;
  s.Files = st.f_files;
  s.Ffree = st.f_ffree;
  // The counts are in fragment units, so every block count is multiplied by this size.
  s.Frsize = static_cast<uint64_t>(st.f_frsize);
  return s;
}

}  // namespace

DeviceUsage DeviceUsageOf(const std::string& mountDevice, const std::string& mountPoint,
                          const std::string& readOnly, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = mountDevice;
  u.MountPoint = mountPoint;
  // Some file systems report more free than total; that is nothing used.
  const uint64_t used = st.Blocks > st.Bfree ? st.Blocks - st.Bfree : 0;
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = used * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  const uint64_t seen = used + st.Bavail;
  // Example: Blocks 1000, Bfree 300, Bavail 250 and Frsize 4096 give used 700 and seen 950, which
  // is 73.68 % used and 26.32 % free; the 50 reserved blocks are in neither share.
  u.BlocksUsedPercent = (st.Blocks == 0 || seen == 0)
                            ? 100
                            : 100 * static_cast<double>(used) / static_cast<double>(seen);
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;

  u.InodesAll = st.Files;
  u.InodesFree = st.Ffree;
  u.InodesUsed = st.Files > st.Ffree ? st.Files - st.Ffree : 0;
  u.InodesUsedPercent =
      st.Files == 0 ? 100 : 100 * static_cast<double>(u.InodesUsed) / static_cast<double>(st.Files);
  u.InodesFreePercent = 100 - u.InodesUsedPercent;

  // A text that is no number reads as 0.
  u.ReadOnly = common::ParseDouble(readOnly).value_or(0);
  return u;
}

common::Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice,
                                             const std::string& mountPoint,
                                             const std::string& readOnly) {
  std::function<common::Result<FsStats>(const std::string&)> fn;
  {
    std::lock_guard lock(seam().mu);
    // The function is copied under the lock and called outside it, so a slow statfs does not hold
    // the mutex while a test swaps the function.
    fn = seam().fn;
  }
  const std::string path = common::HostPath(mountPoint);
  auto st = fn ? fn(path) : statfsOf(path);
  if (!st.ok()) return st.error();
  return DeviceUsageOf(mountDevice, mountPoint, readOnly, *st);
}

void SetStatfsForTest(std::function<common::Result<FsStats>(const std::string& path)> fn) {
  std::lock_guard lock(seam().mu);
  seam().fn = std::move(fn);
}

}  // namespace agent::sys
