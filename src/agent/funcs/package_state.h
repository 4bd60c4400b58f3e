// Shared state of the built-in collectors that is not owned by one sample
// store: the history depth, fixed tables, and the watched processes and ports
// that the plug-in synchronisation replaces. Each item says how it may be
// shared between threads. The sample stores live beside their samplers
// (cpu_stat.h and the like).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/define/metric.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::funcs {

// Depth of every sample history: the newest and the previous sample.
inline constexpr int historyCount = 2;

// "/etc/security/limits.conf is commented, limit unable": compare with ==.
const common::Error& LimitUnable();

// The memory gauges were registered (read and written by the memory collector
// only, in its one task).
inline bool registerMem = false;

// Tag text by watched-process type: 1 "cmd", 2 "arg"; any other type has none.
const std::map<int32_t, std::string>& ProcessType();

// Catalogue entry by process state letter: "R", "D", "S", "Z".
const std::map<std::string, define::Metric>& ProcessStatusMetricMap();

// CPU percentage by pid. Read under the shared side of the locker, written
// under the exclusive side; entries are added or overwritten, never removed.
std::map<int32_t, double>& GProcessCPUMap();
std::shared_mutex& GProcessCPUMapLocker();

// The watched processes and ports, empty at first. Readers take the current
// list once and work on it; a replacement swaps the whole list, so a reader
// never sees half of one.
std::shared_ptr<const std::vector<tessal3::MonitorProcess>> MonitorProcesses();
void SetMonitorProcesses(std::vector<tessal3::MonitorProcess> list);
std::shared_ptr<const std::vector<uint32_t>> Ports();
void SetPorts(std::vector<uint32_t> list);

}  // namespace agent::funcs
