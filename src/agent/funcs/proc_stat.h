// The reader of /proc/stat.
//
// `CurrentProcStat` reads the file once (through the host root, so tests can
// point it at a fixture tree) and returns a new sample; it keeps no state and
// may run in any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/base/error.h"

namespace agent::funcs {

// One "cpu" line, in the kernel's clock ticks.
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  // Every numeric column of the line, those after Guest included.
  uint64_t Total = 0;
};

// One sample of /proc/stat.
struct ProcStat {
  // "cpu" for the whole host, "cpu0", "cpu1", ... for each online processor.
  std::map<std::string, CpuUsage> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
};

// A failed read is logged here and returned.
common::Result<ProcStat> CurrentProcStat();

}  // namespace agent::funcs
