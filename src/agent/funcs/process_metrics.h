// The watched processes: per watched process an alive value and, per matching
// process, its open descriptors, elapsed time, CPU, memory and resident size.
//
// A watched process of type 1 matches the base name of a process's program,
// one of type 2 text in its later arguments. Each watched name has a record
// in `ProcessDataMap` that remembers the pids seen for it. A name that keeps
// spawning new pids (more than `MaxNewThreadNum` since the record was made or
// recovered) is damped: its values carry the pid -1, so that the back end is
// not flooded with series of short-lived pids, until a collection sees only
// known pids; the pid tags come back `SleepDuration` seconds after the latest
// damping.
//
// `ProcessMetricsSafe` runs in the row-0 collector task only; the caches lock
// themselves, the records are touched by that task alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/expiring_cache.h"
#include "agent/funcs/metric_value.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::funcs {

inline constexpr int MaxNewThreadNum = 5;
inline constexpr int64_t SleepDuration = 180;

struct ProcHistoryWithName {
  std::string Name;
  int32_t Type = 0;
  std::string Tag;
  // Pids seen for this name (keyed by the pid's decimal text), each kept 1 h
  // after it was last seen.
  std::shared_ptr<cache::ExpiringCache<bool>> ThreadsMap;
  int64_t sleepTime = 0;  // Unix second of the latest damping
  // The latest damping on the monotonic clock; the pid tags come back
  // `SleepDuration` after it, whatever the time of day does meanwhile.
  std::chrono::steady_clock::time_point sleepMono{};
  int newThreadNum = 0;   // pids new since the record was made or recovered
  bool status = true;     // false while damped
  bool newCreate = true;  // true until the record is looked up again
};

using ProcRecord = std::shared_ptr<ProcHistoryWithName>;

// Records by process name (whatever the type), each kept 8 h after it was
// last stored.
cache::ExpiringCache<ProcRecord>& ProcessDataMap();

// One process of the listing with its command line, or the error of reading
// it.
struct ProcEntry {
  int32_t Pid = 0;
  common::Result<std::vector<std::string>> Cmdline = std::vector<std::string>{};
};

// The listed processes with their command lines; processes that ended before
// their command line was read are left out.
common::Result<std::vector<ProcEntry>> listProcesses();

// The pids of `procs` that match the watched process; the first failed
// command-line read ends the match with its error.
common::Result<std::vector<int32_t>> getInfoByProcName(
    const tessal3::MonitorProcess& monitorProcess, const std::vector<ProcEntry>& procs);

// The record of the watched process's name (made, not stored, when missing),
// with the damping test applied.
ProcRecord getProcRecordByName(const tessal3::MonitorProcess& monitorProcess);

// Updates the record for one matching pid; may add 1 to `stable`.
void setProcRecord(ProcHistoryWithName& rec, int* stable, int32_t pid);

std::optional<MetricList> ProcessMetricsSafe();

}  // namespace agent::funcs
