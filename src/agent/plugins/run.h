// One run of one plug-in and the pieces it is made of.
//
// `PluginRun` makes sure that every script of the definition is present in
// the plug-in directory with its listed MD5 digest (downloading it when not),
// runs the first script in a process group of its own under the time limit,
// decodes what it printed by ReportType, stamps and sends the values straight
// to the transfer calls (one attempt, never buffered), and records the run's
// duration and failure in the statistics tables. Failures are logged and
// counted, never returned.
//
// Runs of different plug-ins may overlap, also on one script name: the checks
// and downloads of one script path are serialised, and a download is written
// to a file whose name no plug-in can list (it holds ",") and renamed over the
// script in one step, so a run never executes a half-written script and a
// running script is never rewritten in place. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/grpc/transfer.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::plugins {

void PluginRun(const tessal3::MonitorItem& plugin);

// Makes sure `dir` + `filename` exists with the lower-case hexadecimal MD5
// `checksum`, downloading it from `plugin.wget` otherwise, and gives it mode
// 0755. A name that is empty or holds "/" or ".." is refused untouched.
common::Error checkScript(const std::string& dir, const std::string& filename,
                          const std::string& checksum);

// Fetches `url` + `filename` (5 s, at most 64 MiB) and stores the body at
// `dir` + `filename` with mode 0755, replacing the old file in one step.
common::Error downloadScript(const std::string& url, const std::string& dir,
                             const std::string& filename);

// The value "sys.host.plugin.timeout": 1 for a run that ended in time, 0 for
// one killed at its time limit.
rpc::MetricValue generatePluginTimeoutPoint(int64_t pluginTimeoutCheck,
                                            const tessal3::MonitorItem& plugin, int64_t timeStamp);
// Sends the time-out value 0, stamped now, alone to the primary service.
void sendTimeoutPoint(const tessal3::MonitorItem& plugin);

// Records the duration since `start` (nanoseconds of the monotonic clock,
// common::MonotonicNow) under the ScriptName.
void updateLatency(int64_t start, const tessal3::MonitorItem& plugin);
// Adds one failed run under the ScriptName.
void updateFailedNum(const tessal3::MonitorItem& plugin);

// Whether a listed script name may be used as a file name in the plug-in
// directory: not empty, no "/", no ".." and no control byte (below 0x20, or
// 0x7f).
bool ValidScriptName(const std::string& name);

// Whether an entry of the plug-in directory is the temporary file of a
// download in progress: "," followed by a valid script name, "." and six
// letters or digits. It is renamed over the script once whole.
bool IsDownloadTempName(std::string_view entry);

}  // namespace agent::plugins
