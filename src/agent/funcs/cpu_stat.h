// The CPU sample store and its shares.
//
// The store keeps the two latest /proc/stat samples, newest first, under one
// reader-writer lock. `UpdateCpuStat` (the once-a-second sampler) takes a new
// sample and shifts the store under the exclusive side; readers either copy
// both samples whole (`GetProcStats`, `CpuSamples`) or take the shared side for
// one answer (`CpuPrepared`, the share functions). Nothing outside the lock
// keeps a reference into the stored samples, since the sampler changes them
// in place.
//
// A share is a percentage of the ticks that one line name counted between the
// two samples. A counter that went backwards counts as a difference of 0;
// when no tick was counted the share is not a number.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "agent/funcs/package_state.h"
#include "agent/funcs/proc_stat.h"
#include "common/base/error.h"

namespace agent::funcs {

using ProcStatPair = std::array<std::optional<ProcStat>, historyCount>;

// Takes a sample and shifts the store; on a failed read the store is left as
// it was and the error returned.
common::Error UpdateCpuStat();

// True once both samples exist.
bool CpuPrepared();

// Copies of both samples, newest first; either may be absent. GetProcStats
// serves the local API; CpuSamples (shared side) the collector.
ProcStatPair GetProcStats();
ProcStatPair CpuSamples();

// The ten shares of one line name.
struct CpuShares {
  double Usage = 0;
  double Idle = 0;
  double Iowait = 0;
  double Irq = 0;
  double SoftIrq = 0;
  double User = 0;
  double Nice = 0;
  double System = 0;
  double Steal = 0;
  double Guest = 0;
};

// The shares between two readings of one line. A missing reading gives
// not-a-number everywhere. An iowait counter that went backwards is logged
// and gives an iowait share of 0.
CpuShares ComputeCpuShares(const CpuUsage* newest, const CpuUsage* previous);

// Each share of the named line from the store as it is now, under the shared
// lock for the call's own duration.
double cpuUsage(const std::string& cpu);
double cpuIdleUsage(const std::string& cpu);
double cpuIowait(const std::string& cpu);
double cpuIrq(const std::string& cpu);
double cpuSoftIrq(const std::string& cpu);
double cpuUser(const std::string& cpu);
double cpuNice(const std::string& cpu);
double cpuSystem(const std::string& cpu);
double cpuSteal(const std::string& cpu);
double cpuGuest(const std::string& cpu);

// Empties the store (tests only).
void ResetCpuStatForTest();

}  // namespace agent::funcs
