// The CPU sample store and its shares.
//
// The store (sample_store.h) keeps the two latest /proc/stat samples, newest
// first. `UpdateCpuStat` (the once-a-second sampler) takes a new sample and
// shifts the store; readers either copy both samples whole (`GetProcStats`,
// `CpuSamples`) or read one answer under the store's shared lock
// (`CpuPrepared`, the share functions). What is the CPU's own: a line that
// counted no tick since the newest sample keeps the pair of readings it has
// (see `CpuStatSource::Carry`).
//
// A share is a percentage of the ticks that one line name counted between the
// two samples. A counter that went backwards counts as a difference of 0;
// when no tick was counted the share is not a number.
//
// The names without a store argument use the process's store (`CpuStore`);
// tests build stores of their own.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "agent/funcs/package_state.h"
#include "agent/funcs/proc_stat.h"
#include "agent/funcs/sample_store.h"
#include "common/base/error.h"

namespace agent::funcs {

using ProcStatPair = SampleWindow<ProcStat>;

// /proc/stat as a sample source.
struct CpuStatSource {
  using Sample = ProcStat;
  common::Result<ProcStat> Read() const { return CurrentProcStat(); }
  // A line that counted no tick since the newest sample keeps the pair of
  // readings it has, so its shares stay those of the last interval in which
  // it counted ticks instead of becoming 0/0.
  static void Carry(ProcStatPair& window, ProcStat& next);
};

using CpuStatStore = SampleStore<CpuStatSource>;

// The process's store, fed by the once-a-second sampler.
CpuStatStore& CpuStore();

// Takes a sample and shifts the store; on a failed read the store is left as
// it was and the error returned.
common::Error UpdateCpuStat();

// True once both samples exist.
bool CpuPrepared();

// Copies of both samples, newest first; either may be absent. GetProcStats
// serves the local API; CpuSamples the collector.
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

// The shares of the named line from `store` as it is now, read under its
// shared lock.
CpuShares CpuSharesOf(const CpuStatStore& store, const std::string& cpu);

// Each share of the named line from the process's store (`CpuSharesOf`).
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

}  // namespace agent::funcs
