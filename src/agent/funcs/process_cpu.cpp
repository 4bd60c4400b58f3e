/*
 * Measures the CPU use of processes and stores it in the package's pid map. GetPIDCPUPercent
 * samples a process's CPU seconds one second apart. UpdateCommonProcessStat runs it for each pid
 * on the "ps aux" lines that contain a watched process name. UpdateProcessStat runs it for the
 * agent itself and for the pid from getPid. Writes go through addProcessStat under the exclusive
 * lock, and reads go through getProcessStat under the shared lock.
 */
#include "agent/funcs/process_cpu.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "agent/funcs/package_state.h"
#include "agent/funcs/self_metrics.h"
#include "agent/toolkits/sys/exec/cmd_out.h"
#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/proc/process.h"
#include "common/base/clock.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace log = quillon::log;

void addProcessStat(int32_t pid, double cpu) {
  std::unique_lock lock(GProcessCPUMapLocker());
  GProcessCPUMap()[pid] = cpu;
}

common::Result<double> getProcessStat(int32_t pid) {
  {
    std::shared_lock lock(GProcessCPUMapLocker());
    auto it = GProcessCPUMap().find(pid);
    if (it != GProcessCPUMap().end()) return it->second;
  }
  log::ERROR("[funcs][getProcessStat] Pid is not existed.\n");
  return common::Error("[getProcessStat] GProcessCPUMap no this pid");
}

double GetPIDCPUPercent(int32_t pid) {
  auto before = sys::CpuSeconds(pid);
  if (!before.ok()) {
    // A pid that is not positive or has vanished is logged as a process error, and any other
    // failure as a percent error; both give 0.
    if (pid <= 0 || sys::Vanished(pid)) {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process error: %v \n", before.error());
    } else {
      log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", before.error());
    }
    return 0;
  }
  auto& clock = common::GetClock();
  const auto t0 = clock.Monotonic();
  // Blocks the calling task for a full second per process, so a run over n pids takes at least n
  // seconds.
  clock.Sleep(std::chrono::seconds(1));
  const auto t1 = clock.Monotonic();
  auto after = sys::CpuSeconds(pid);
  if (!after.ok()) {
    log::ERRORF("[funcs][GetPIDCPUPercent] Get process percent error: %v \n", after.error());
    return 0;
  }
  // The wall time comes from monotonic readings taken around the sleep. 0.25 CPU seconds over 1.0
  // s gives 25, and two fully busy cores give 200.
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  if (!(wall > 0)) return 0;
  return 100 * (*after - *before) / wall;
}

common::Result<int32_t> GetMemUsage(int32_t pid) {
  auto rss = sys::RssBytes(pid);
  if (!rss.ok()) return rss.error();
  // Shifting resident bytes right by 20 gives whole MiB, rounded down: 157286400 bytes give 150.
  return static_cast<int32_t>(*rss >> 20);
}

std::vector<std::string> getProcessBytes(std::string_view bytesData, std::string_view process) {
  std::vector<std::string> lines;
  while (!bytesData.empty()) {
    size_t nl = bytesData.find('\n');
    std::string_view line = bytesData.substr(0, nl);
    bytesData = nl == std::string_view::npos ? std::string_view() : bytesData.substr(nl + 1);
    // A plain substring match anywhere in the line; every matching line is kept.
    if (line.find(process) != std::string_view::npos) lines.emplace_back(line);
  }
  return lines;
}

void UpdateCommonProcessStat() {
  // With nothing watched the listing would be read for no process: it is not
  // run at all (two process starts of "ps" and its shell every interval).
  auto watched = MonitorProcesses();
  if (watched->empty()) return;
  auto out = sys::getCmdOutBytes("ps aux");
  if (!out.ok()) return;
  for (const auto& mp : *watched) {
    for (const auto& line : getProcessBytes(*out, mp.processname())) {
      auto f = sys::Fields(line);
      // Lines with fewer than four fields are passed over; field 1 holds the pid.
      if (f.size() < 4) continue;
      auto pid = common::ParseInt64(f[1]);
      if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) {
        log::ERROR("[funcs][ProcessMetrics]",
                   "parse pid as an integer failed, err:", sys::NumberError(f[1]));
        continue;
      }
      const auto p = static_cast<int32_t>(*pid);
      addProcessStat(p, GetPIDCPUPercent(p));
    }
  }
}

void UpdateProcessStat() {
  const auto self = static_cast<int32_t>(::getpid());
  double cpu = GetPIDCPUPercent(self);
  // A negative reading for the agent's own process is stored as 0.
  addProcessStat(self, cpu < 0 ? 0 : cpu);
  auto updater = getPid();
  if (!updater.ok()) return;
  auto pid = common::ParseInt64(*updater);
  if (!pid || *pid < INT32_MIN || *pid > INT32_MAX) return;
  const auto p = static_cast<int32_t>(*pid);
  addProcessStat(p, GetPIDCPUPercent(p));
}

}  // namespace agent::funcs
