// The plug-in manager: the scripts that the back end assigns to this host.
//
// The plug-in synchronisation hands every new list of definitions to
// `DelNoUsePlugins` and then `AddNewPlugins` (or `ClearAllPlugins` when the
// list is empty). Each scheduled plug-in has one task that runs it on its
// period (`PluginRun`, run.h) until the plug-in is dropped or arrives with
// another `ModifyTime`. The scheduling tables are keyed by `Id` and are
// touched by the synchronisation task alone: the three functions below must
// not be called from two threads at once.
//
// The statistics tables (latest and largest run duration in milliseconds,
// failed runs) are keyed by the whole `ScriptName` text, so plug-ins with the
// same scripts share an entry; entries stay after their plug-in is dropped.
// Each table has its own reader-writer lock; the getters return copies made
// under the shared side and may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "tessal3/tessal3.pb.h"

namespace agent::plugins {

// Stops and forgets every scheduled plug-in whose Id is missing from
// `newPlugins` or whose ModifyTime differs from the new definition's.
void DelNoUsePlugins(const std::map<int64_t, tessal3::MonitorItem>& newPlugins);

// Schedules every definition of `newPlugins` unless its Id is scheduled with
// the same ModifyTime (that plug-in keeps the definition it was added with).
// A Frequency of 0 is stored as 60.
void AddNewPlugins(const std::map<int64_t, tessal3::MonitorItem>& newPlugins);

// Stops and forgets every scheduled plug-in; the statistics stay.
void ClearAllPlugins();

// Copies of the statistics tables, by ScriptName text.
std::map<std::string, int64_t> GetCurrentLatencyMap();
std::map<std::string, int64_t> GetMaxLantencyMap();
std::map<std::string, int64_t> GetFailedNumMap();

// Metric values decoded from numeric plug-in output since start.
extern std::atomic<int64_t> PluginProcesNum;

}  // namespace agent::plugins
