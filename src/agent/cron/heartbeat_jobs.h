// The heartbeat-service jobs: liveness, the kernel-log keyword refresh, the
// version report, and the plug-in synchronisation with its gauges.
//
// Each task body below runs on a task of its own and never returns unless
// stated; the remote calls log their own failures and a task tries again at
// its next period only. Periods read from the configuration at a task's
// start keep their start-up values (`heartbeat.alive_interval`,
// `heartbeat.interval`); `ip` and `plugin.dir` are read at every pass.
//
// Threads: the tasks share with the rest of the agent only the configuration
// record (under its lock), the keyword-rule cache and `KlogConfInited`, the
// watched processes and ports (replaced whole, atomically for their
// readers), the plug-in tables (through their own locks) and the gauge
// families. The one-pass functions are for tests and must not run beside
// the task they belong to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/define/gauges.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cron {

// Period of the heartbeat-alive task when `heartbeat.alive_interval` < 1.
inline constexpr int64_t HBSALIVE = 60;
// Period of the plug-in synchronisation and gauges when `heartbeat.interval` < 1.
inline constexpr int64_t DEFAULTHBS = 60;
// Period of the kernel-log keyword refresh, in seconds.
inline constexpr int64_t KlogInterval = 300;
// Largest liveness count sent before the count starts again at 1.
inline constexpr int64_t MaxAliveCount = 518400;

// Liveness: after each period the next count (1, 2, ..., MaxAliveCount, 1,
// ...) with the current `ip`; a failed call uses up its count.
[[noreturn]] void UpdateHeartbeatAlive();
// Keyword rules: at once, then every KlogInterval seconds, into the cache.
[[noreturn]] void UpdateKlogConf();
// The agent's version, every second from 1 s after the start until the
// first call that succeeds; then returns. Logs nothing itself.
void ReportVersion();
// Starts the plug-in synchronisation and the plug-in gauges as tasks; returns.
void SyncMinePlugins();

// The period of the heartbeat-alive task / of the plug-in tasks, read now.
std::chrono::seconds alivePeriod();
std::chrono::seconds pluginPeriod();

// One pass of the heartbeat-alive task: the reset at MaxAliveCount, one
// period of sleep, the next count's call and its log line.
void aliveOnce(int64_t& count, std::chrono::seconds period);
// One pass of the keyword refresh (without the wait for the next tick).
void klogOnce(int64_t& count);
// One pass of the plug-in synchronisation after its sleep; false when the
// plug-in directory could not be listed and the task must end.
bool syncMinePluginsOnce();
// One pass of the plug-in gauges (without the sleep).
void pluginsToPrometheusOnce();
// Sets the gauge "plugin=<script>" of `family` for every entry of `table`;
// gauges of scripts no longer in the table keep their last values.
void setPluginGauges(define::GaugeFamily& family, const std::map<std::string, int64_t>& table);

// The entries of `dir` (files and sub-directories alike, "." and ".."
// left out) in name order; a directory that does not exist has none.
common::Result<std::vector<std::string>> listPluginDir(const std::string& dir);
// Removes every entry of `dir` whose name no definition's ScriptName
// contains (every entry when there is no definition), each by a single
// unlink or rmdir of that name: links are never followed, and a non-empty
// directory stays. The temporary file of a download in progress stays too,
// unless it is older than an hour (left by an agent that stopped during the
// download). Writes one line per entry removed or failed on standard output.
void prunePluginDir(const std::string& dir, const std::vector<std::string>& entries,
                    const google::protobuf::RepeatedPtrField<tessal3::MonitorItem>& items);

}  // namespace agent::cron
