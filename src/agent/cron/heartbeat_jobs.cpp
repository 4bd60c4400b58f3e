/*
 * Runs the heartbeat-service loops: a liveness count, a keyword-rule refresh, a version report
 * that stops at its first success, and plug-in synchronisation with its gauges. Each loop waits
 * for its period or tick and then calls a one-pass function. That function makes one remote call
 * with the agent's current ip and applies the reply to shared state: the liveness count, the
 * keyword cache and its flag, or the watched processes, ports, plug-in directory and plug-in
 * tables. The plug-in sync loop ends only when its pass returns false. The gauge loop copies the
 * plug-in statistic maps into three gauge families and never ends.
 */
#include "agent/cron/heartbeat_jobs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "agent/funcs/package_state.h"
#include "agent/grpc/heartbeat_calls.h"
#include "agent/plugins/plugins.h"
#include "agent/plugins/run.h"
#include "agent/startup/version.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "common/base/clock.h"
#include "common/base/strfmt.h"
#include "common/base/thread.h"
#include "common/base/ticker.h"
#include "quillon/log/log.h"

namespace agent::cron {

namespace log = quillon::log;

namespace {

std::string currentIp() {
  // The ip is read under the configuration lock at every call, so a changed ip reaches the next
  // remote call without a restart.
  return config::Read([](const config::GlobalConfig& c) { return c.Ip; });
}

void stdoutLine(const std::string& line) {
  // Flushing after each write puts every line on standard output at once instead of leaving it in
  // the buffer.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Beyond a century a period means "never"; the cap keeps it within the
// nanoseconds that sleeping and the log lines count in.
constexpr int64_t kMaxPeriod = int64_t{100} * 366 * 86400;

std::chrono::seconds periodOr(int64_t configured, int64_t fallback) {
  // A configured 0 or a negative value gives the fallback, for example 60. A configured 30 gives
  // 30. Anything above kMaxPeriod is cut to kMaxPeriod.
  return std::chrono::seconds(configured < 1 ? fallback : std::min(configured, kMaxPeriod));
}

bool containsEntry(const google::protobuf::RepeatedPtrField<tessal3::MonitorItem>& items,
                   const std::string& name) {
  return std::any_of(items.begin(), items.end(), [&](const tessal3::MonitorItem& m) {
    // This is a substring match, not equality. An entry "disk.sh" is kept when any ScriptName
    // contains it, for example "x/disk.sh". With no items, nothing matches.
    return m.scriptname().find(name) != std::string::npos;
  });
}

// A download's temporary file lives for as long as the body takes to be
// written; one older than this was left by an agent that stopped meanwhile.
constexpr int64_t kTempFileGrace = 3600;

bool staleTempFile(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself rather than its target. When the call fails, for example because
  // the file has already gone, the entry counts as not stale and is left alone.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Age is in whole seconds. A file modified 3601 s ago is stale; one modified 3600 s ago is not.
  return common::UnixNow() - static_cast<int64_t>(st.st_mtime) > kTempFileGrace;
}

// Ends for good when the plug-in directory cannot be listed: nothing is
// fetched any more, and the watched processes, ports and plug-ins stay as
// they are.
void syncMinePlugins() {
  const std::chrono::seconds period = pluginPeriod();
  // The loop sleeps before each pass, so the first sync runs one full period after the start.
  do {
    common::SleepFor(period);
  } while (syncMinePluginsOnce());
}

[[noreturn]] void pluginsToPrometheus() {
  const std::chrono::seconds period = pluginPeriod();
  for (;;) {
    // Gauges are set before the first sleep, so they have values from the start.
    pluginsToPrometheusOnce();
    common::SleepFor(period);
  }
}

}  // namespace

void setPluginGauges(define::GaugeFamily& family, const std::map<std::string, int64_t>& table) {
  // The label value carries the prefix itself. Script "a.sh" sets the series whose label plugin
  // has the value "plugin=a.sh". Each int64 value is converted to double.
  for (const auto& [script, v] : table) family.Set({"plugin=" + script}, static_cast<double>(v));
}

std::chrono::seconds alivePeriod() {
  return periodOr(
      config::Read([](const config::GlobalConfig& c) { return c.Heartbeat.AliveInterval; }),
      HBSALIVE);
}

std::chrono::seconds pluginPeriod() {
  return periodOr(config::Read([](const config::GlobalConfig& c) { return c.Heartbeat.Interval; }),
                  DEFAULTHBS);
}

void aliveOnce(int64_t& count, std::chrono::seconds period) {
  // The reset comes before the sleep and the increment. A count at MaxAliveCount becomes 0, then 1
  // for the next call.
  if (count >= MaxAliveCount) {
    log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
    count = 0;
  }
  common::SleepFor(period);
  // The count goes up before the call, so a failed call still uses up its number.
  ++count;
  auto rsp = rpc::MineHeartbeatAlive(count, currentIp());
  if (!rsp.ok()) {
    log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count %d: %s", count,
                rsp.error());
    return;
  }
  log::INFOF(
      "[cron][UpdateHeartbeatAlive] Count %d alive signal got response, timestamp: %d, "
      "duration:%d\n",
      count, rsp->timestamp(), static_cast<int64_t>(std::chrono::nanoseconds(period).count()));
}

void UpdateHeartbeatAlive() {
  const std::chrono::seconds period = alivePeriod();
  int64_t count = 0;
  for (;;) aliveOnce(count, period);
}

void klogOnce(int64_t& count) {
  auto rsp = rpc::MineKernelLogKeywords(currentIp());
  // The count numbers attempts, failed calls included.
  ++count;
  if (!rsp.ok()) {
    log::ERRORF("[cron][UpdataKlogConf] klog config update failed in count %d: %s", count,
                rsp.error());
    return;
  }
  // Only a positive return marks the cache as initialised. Zero or less leaves the flag as it was,
  // so once it is true it stays true for the rest of the task.
  int n = config::KlogConfPointer().UpdateKlogConfCache(*rsp);
  if (n > 0) {
    log::DEBUGF("[cron][UpdataKlogConf] %d klog config updated, count:%d\n", n, count);
    config::KlogConfInited.store(true);
  } else {
    log::ERRORF("[cron][UpdataKlogConf] no klog config be found in count %d: %s", count,
                rsp->sessionid());
  }
}

void UpdateKlogConf() {
  // The flag is cleared at the task's start, so readers see "not initialised" until a reply yields
  // rules.
  config::KlogConfInited.store(false);
  common::Ticker ticker(std::chrono::seconds(KlogInterval), /*immediate=*/true);
  int64_t count = 0;
  for (;;) {
    ticker.Wait();
    klogOnce(count);
  }
}

void ReportVersion() {
  // Without the immediate flag, the first attempt comes one second after the start and each later
  // attempt one second after the one before.
  common::Ticker ticker(std::chrono::seconds(1));
  for (;;) {
    ticker.Wait();
    if (rpc::ReportVersion(currentIp(), startup::kVersion).ok()) return;
  }
}

common::Result<std::vector<std::string>> listPluginDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // The plug-in run makes the directory when it stores its first script;
    // until then there is nothing to prune.
    if (errno == ENOENT) return names;
    return common::Error(common::Sprintf("open %s: errno %d", dir, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno, reset before each call,
    // tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  // errno is saved before closedir, which could overwrite it.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return common::Error(common::Sprintf("read %s: errno %d", dir, readErr));
  // Sorting makes pruning, and its output lines, follow name order.
  std::sort(names.begin(), names.end());
  return names;
}

void prunePluginDir(const std::string& dir, const std::vector<std::string>& entries,
                    const google::protobuf::RepeatedPtrField<tessal3::MonitorItem>& items) {
  for (const std::string& name : entries) {
    if (containsEntry(items, name)) continue;
    // The temporary file of a download still in progress is skipped. A stale one falls through and
    // is removed like any other entry.
    if (plugins::IsDownloadTempName(name) && !staleTempFile(dir + "/" + name)) continue;
    // remove(3) unlinks a file or a link itself, or removes an empty
    // directory; it never follows a link nor empties a directory.
    std::string path = dir + "/" + name;
    // Removal fails for a non-empty directory, among other cases, and that entry gets a "Fail"
    // line.
    if (std::remove(path.c_str()) == 0) {
      stdoutLine(common::Sprintf("[cron][syncMinePlugins] Succeed to delete file: %s\n", name));
    } else {
      stdoutLine(common::Sprintf("[cron][syncMinePlugins] Fail to delete file: %s\n", name));
    }
  }
}

bool syncMinePluginsOnce() {
  auto rsp = rpc::MinePlugins(currentIp());
  // A failed reply changes nothing and keeps the loop alive for the next period.
  if (!rsp.ok()) return true;
  // Processes and ports are replaced before the directory is listed, so they take the reply even
  // on a pass that then ends the loop.
  funcs::SetMonitorProcesses({rsp->monitorprocesses().begin(), rsp->monitorprocesses().end()});
  funcs::SetPorts({rsp->monitorports().begin(), rsp->monitorports().end()});

  const std::string dir = config::Read([](const config::GlobalConfig& c) { return c.Plugin.Dir; });
  auto entries = listPluginDir(dir);
  if (!entries.ok()) {
    stdoutLine(common::Sprintf("[cron][syncMinePlugins] Read dir error: %s\n", dir));
    return false;
  }
  // Pruning runs before the tables are updated. With no items, every entry except a fresh download
  // temp file is removed.
  prunePluginDir(dir, *entries, rsp->monitoritems());

  if (rsp->monitoritems_size() == 0) {
    log::INFO("[cron][syncMinePlugins] mine plugins is null,clear all plugins");
    plugins::ClearAllPlugins();
    return true;
  }
  std::map<int64_t, tessal3::MonitorItem> byId;
  // Items are keyed by id, so with duplicate ids the later item wins.
  for (const auto& item : rsp->monitoritems()) byId[item.id()] = item;
  // Unused plug-ins are dropped before new ones are added.
  plugins::DelNoUsePlugins(byId);
  plugins::AddNewPlugins(byId);
  return true;
}

void pluginsToPrometheusOnce() {
  setPluginGauges(define::ProPluginCurrentLatency, plugins::GetCurrentLatencyMap());
  setPluginGauges(define::ProPluginMaxLatency, plugins::GetMaxLantencyMap());
  setPluginGauges(define::ProPluginFailNum, plugins::GetFailedNumMap());
}

void SyncMinePlugins() {
  // The two threads run independently of each other, and this function returns at once.
  common::StartThread("plugin-sync", syncMinePlugins);
  common::StartThread("plugin-gauges", pluginsToPrometheus);
}

}  // namespace agent::cron
