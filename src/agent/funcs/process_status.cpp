/*
 * Counts the host's processes by the first letter of their state, skipping kernel threads and
 * processes that vanish while being read. It reports a zero or a count for every letter that
 * ProcessStatusMetricMap names; other letters are counted and dropped. ProcessPercent passes on
 * the toolkit's thread count and used share.
 */
#include "agent/funcs/process_status.h"

#include <map>

#include "agent/funcs/package_state.h"
#include "agent/toolkits/sys/proc/process.h"
#include "agent/toolkits/sys/proc/process_percent.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace log = quillon::log;

common::Result<std::string> processStatus(const common::Result<sys::ProcStatLine>& p) {
  if (!p.ok()) return p.error();
  // An empty state gives an empty letter, which the caller skips.
  return p->State.substr(0, 1);
}

bool isKernelProcess(const common::Result<sys::ProcStatLine>& p) { return p.ok() && p->Ppid == 2; }

std::optional<MetricList> ProcessStatus() {
  auto pids = sys::Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.error().message());
    return std::nullopt;
  }
  std::map<std::string, int64_t> counts;
  sys::ProcStatReader reader;
  for (int32_t pid : *pids) {
    auto st = reader.Read(pid);
    // A failed read of a pid that is still present goes on to processStatus, which returns the
    // error to be logged.
    if (!st.ok() && reader.Vanished(pid)) continue;
    if (isKernelProcess(st)) {
      if (log::Enabled(log::kDebug)) {
        log::DEBUGF("[processStatus] kernel process %s", "{\"pid\":" + std::to_string(pid) + "}");
      }
      continue;
    }
    auto state = processStatus(st);
    if (!state.ok()) {
      log::ERRORF("[processStatus] get process status failed, err: %s", state.error().message());
      continue;
    }
    if (state->empty()) continue;
    ++counts[*state];
  }
  MetricList out;
  for (const auto& [letter, metric] : ProcessStatusMetricMap()) {
    auto it = counts.find(letter);
    out.push_back(
        GaugeValue(metric.Name, it == counts.end() ? 0 : static_cast<double>(it->second)));
  }
  return out;
}

// Any failure returns nothing, so no partial values are sent.
std::optional<MetricList> ProcessPercent() {
  auto p = sys::ProcessPercentThread();
  if (!p.ok()) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", p.error());
    return std::nullopt;
  }
  return MetricList{
      GaugeValue(define::ProcCountUsedPercent.Name, p->UsedPercent),
      GaugeValue(define::ProcTotalCount.Name, p->Count),
  };
}

}  // namespace agent::funcs
