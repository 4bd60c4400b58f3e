/*
 * Applies the agent's self-limits at start-up. It waits, locates the hierarchy, and turns the
 * limit section into a CPU quota and a memory limit. It then writes the limits, lowers the nice
 * value, and only last moves the process into both groups, so the process joins them after their
 * limits exist. On a "2.6" kernel only the CPU group is made, with quota -1.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "agent/cgroup/cgroup.h"
#include "agent/cgroup/state.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "quillon/log/log.h"

namespace agent::cgroup {

namespace {
// The INFO lines call it "1TB"; the rule follows the name (MemTotal in kB).
constexpr uint64_t kLargeHostKb = 1024ULL * 1024 * 1024;
constexpr int64_t kLargeHostLimit = 1073741824;  // 1 GiB
constexpr int64_t kUsPerPercent = CfsPeriodUs / 100;
}  // namespace

int64_t CpuQuotaUs(double limitCpu) {
  // The clamp keeps whole × 1000 from overflowing. Values below 1, and NaN (since every comparison
  // fails), give 1000 µs. For example, 150.7 gives 150, which becomes 150000 µs, one and a half
  // CPUs per 100000 µs period.
  constexpr int64_t kMaxWhole = std::numeric_limits<int64_t>::max() / kUsPerPercent;
  int64_t whole = 1;
  if (limitCpu >= static_cast<double>(kMaxWhole)) {
    whole = kMaxWhole;
  } else if (limitCpu >= 1) {
    whole = static_cast<int64_t>(limitCpu);
  }
  return whole * kUsPerPercent;
}

void AddTask(const std::string& pid) {
  std::string line = "add " + pid + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  // The memory group is not joined if the CPU group write failed.
  if (auto err = detail::writeFile(CGroupDirCpu() + "/cgroup.procs", pid); !err.ok()) {
    quillon::log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", err);
    return;
  }
  if (auto err = detail::writeFile(CGroupDirMem() + "/cgroup.procs", pid); !err.ok()) {
    quillon::log::ERROR("[cgroup][AddTask] failed to add memory tasks,", err);
  }
}

void StartCGroup(uint64_t memTotal) {
  common::SleepFor(std::chrono::seconds(2));
  if (auto err = findCGroupsMountPoint(); !err.ok()) {
    quillon::log::ERROR("[cgroup][StartCGroup] start cgroup failed,", err);
    return;
  }

  const int pid = ::getpid();
  auto limit = config::Read([](const config::GlobalConfig& c) { return c.Limit; });
  const int64_t quota = CpuQuotaUs(limit.Cpu);
  // Memory is in MiB, with at least 1: for example, 200 gives 209715200 bytes. A MemTotal above
  // 1024³ kB replaces this with 1 GiB, and a MemTotal of 0 keeps it without a log line.
  int64_t memBytes = static_cast<int64_t>(limit.Memory < 1 ? 1 : limit.Memory) * 1048576;
  if (memTotal != 0) {
    if (memTotal > kLargeHostKb) {
      memBytes = kLargeHostLimit;
      quillon::log::INFOF(
          "[cgroup][StartCGroup] Memory > 1TB, %d, set cgroup limit memory as 1GB\n", memTotal);
    } else {
      quillon::log::INFOF(
          "[cgroup][StartCGroup] Memory <= 1TB, %d, set cgroup limit memory as %d\n", memTotal,
          memBytes);
    }
  }

  const std::string period = std::to_string(CfsPeriodUs);
  if (CGroupSwitch()) {
    LimitCpu(CGroupDirCpu(), period, std::to_string(quota));
    LimitMem(CGroupDirMem(), std::to_string(memBytes));
    SetPriority(pid, NICE);
    AddTask(std::to_string(pid));
    return;
  }
  LimitCpu(CGroupDirCpu(), period, "-1");
}

}  // namespace agent::cgroup
