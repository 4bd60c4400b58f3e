/*
 * Turns each process row from top into three tagged metric values and three gauge samples labelled
 * by process name and pid; a failed top call is logged and yields no list.
 */
#include "agent/funcs/top_metrics.h"

#include <string>

#include "agent/define/gauges.h"
#include "agent/toolkits/sys/exec/top.h"
#include "common/base/strfmt.h"
#include "quillon/log/log.h"

namespace agent::funcs {

std::optional<MetricList> Top() {
  auto top = sys::Top();
  if (!top.ok()) {
    quillon::log::ERROR("[funcs][Top] get top5 info failed:", top.error());
    return std::nullopt;
  }
  MetricList out;
  for (const auto& u : *top) {
    // One tag string carries pid, name and user together, e.g. pid=42,process=nginx,user=www, and
    // is shared by the row's three values.
    std::string tag = common::Sprintf("pid=%d,process=%s,user=%s", u.Pid, u.Process, u.User);
    out.push_back(GaugeValue("sys.host.topprocess.cpu.usage", u.Cpu, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.memory.usage", u.Mem, {tag}));
    out.push_back(GaugeValue("sys.host.topprocess.open.file", u.File, {tag}));
    // The gauges are labelled by process name and pid only; the user goes only into the metric
    // tag.
    const std::string pid = std::to_string(u.Pid);
    define::ProTopProcessCpu.Set({u.Process, pid}, u.Cpu);
    define::ProTopProcessMem.Set({u.Process, pid}, u.Mem);
    define::ProTopProcessOpenFile.Set({u.Process, pid}, u.File);
  }
  return out;
}

}  // namespace agent::funcs
