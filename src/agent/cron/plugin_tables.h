// The plug-in synchronisation's one way into the plug-in manager's tables:
// what it hands on and what the plug-in gauges read back.
//
// Threads: called from the plug-in synchronisation and the plug-in gauges
// only; the tables are locked by the plug-in manager itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tessal3/tessal3.pb.h"

namespace agent::cron {

// The latency and failure tables, each keyed by a plug-in's whole
// ScriptName text.
struct PluginStats {
  std::map<std::string, int64_t> currentLatency;
  std::map<std::string, int64_t> maxLatency;
  std::map<std::string, int64_t> failed;
};

// Drops the plug-ins that are no longer defined, then schedules the new and
// changed ones of `byId` (plug-in Id to definition).
void UpdatePluginTables(const std::map<int64_t, tessal3::MonitorItem>& byId);
// No definition at all: every plug-in stops.
void ClearPluginTables();
// Copies of the three statistics tables.
PluginStats PluginTableStats();

}  // namespace agent::cron
