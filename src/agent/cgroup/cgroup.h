// The agent's limits on its own use of the host.
//
// At the end of start-up the agent puts itself into a CPU group and a memory
// group of the cgroup version 1 hierarchy ("<root>/cpu/tessal3_agent" and
// "<root>/memory/tessal3_agent"), with a CPU quota and a memory limit from the
// `limit` section, switches the memory group's OOM killer off, and raises the
// priority of every one of its threads to the nice value -5. On kernels whose
// release begins with "2.6" it only creates the CPU group with no quota.
// Every step logs its own failure; nothing here ends the process.
//
// `SetCGroupSwitch` and `StartCGroup` run once each, in the main flow of
// start-up; the getters may be read from any thread afterwards.
//
// Where the limits go can be moved away from the real hierarchy (tests, and
// black-box runs of the built agent): the mount table that names the
// hierarchy, and a root directory put in front of every group path. Both come
// from the ...ForTest setters or, for a built agent, from the environment
// variables AGENT_TEST_MOUNT_TABLE and AGENT_TEST_CGROUP_ROOT; both are
// unset on a real host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/toolkits/sys/exec/cmd_timeout.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "agent/toolkits/sys/proc/release.h"
#include "common/base/error.h"

namespace agent::cgroup {

// The CFS period written to every CPU group, in microseconds.
inline constexpr int64_t CfsPeriodUs = 100000;
inline constexpr int NICE = -5;

// Asks the kernel for its release, stores it (agent/toolkits/sys/proc/release.h)
// and turns the limits off on "2.6" kernels; writes one line on standard error.
void SetCGroupSwitch();

// Pauses 2 s, then applies the limits. `memTotal` is MemTotal of
// /proc/meminfo in kB, or 0 when it could not be read.
void StartCGroup(uint64_t memTotal);

// False only on a "2.6" kernel.
bool CGroupSwitch();
// The hierarchy's root (the parent of the first cgroup mount point) and the
// agent's two groups; empty until findCGroupsMountPoint succeeded.
std::string CGroupDir();
std::string CGroupDirCpu();
std::string CGroupDirMem();

// The CPU quota in microseconds per period for `limit.cpu` (percent of one
// CPU, fraction dropped, at least 1, huge values clamped so the quota fits).
int64_t CpuQuotaUs(double limitCpu);

// The steps of StartCGroup, each logging its own failure.
common::Error findCGroupsMountPoint();
void LimitCpu(const std::string& dir, const std::string& cfsPeriodUs,
              const std::string& cfsQuotaUs);
void LimitMem(const std::string& dir, const std::string& memBytes);
void CloseOOMControl(const std::string& filePath);
// Sets the nice value of every thread of process `pid`.
void SetPriority(int pid, int nice);
void AddTask(const std::string& pid);

// The timed runner of this package: the same waits, kills and log lines as
// agent::sys::CmdRunWithTimeout.
sys::RunResult cmdRunWithTimeout(const std::shared_ptr<sys::Child>& cmd,
                                 std::chrono::nanoseconds timeout, int64_t jobId);

// Test seams. Each takes effect from the next call; an empty value or a null
// function restores the host's own.
void SetUnameForTest(std::function<common::Result<std::string>()> release);
void SetMountTableForTest(std::string path);
void SetCGroupRootForTest(std::string root);
// Called for each thread in place of the system's priority call.
void SetPriorityCallForTest(std::function<common::Error(int tid, int nice)> call);
// CGroupSwitch true, the group paths and the release empty.
void ResetForTest();

}  // namespace agent::cgroup
