/*
 * Turns the store's two latest CPU readings into per-processor shares. Each share is written both
 * to the CPU gauge families and to a returned metric list. Processors without a previous reading
 * are skipped, as are processors whose shares are not finite. The function also counts individual
 * processors whose soft-IRQ share reaches 50, 70, 85 or 90. Those four counts are set as gauges
 * and appended to the list, even when they are zero. The overload without arguments reads the
 * process-wide store.
 */
#include "agent/funcs/cpu_metrics.h"

#include <cmath>

#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/funcs/cpu_stat.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

bool anyNotFinite(const CpuShares& s) {
  for (double v :
       {s.Usage, s.Idle, s.Iowait, s.Irq, s.SoftIrq, s.User, s.Nice, s.System, s.Steal, s.Guest}) {
    // The first non-finite share, NaN or infinity, is enough to reject the whole reading.
    if (!std::isfinite(v)) return true;
  }
  return false;
}

}  // namespace

std::optional<MetricList> CpuMetrics(const CpuStatStore& store) {
  ProcStatPair samples = store.Last();
  MetricList out;
  // With fewer than two readings the result is an empty list, not an absent value.
  if (!samples[0] || !samples[1]) return out;
  const ProcStat& newest = *samples[0];
  const ProcStat& previous = *samples[1];

  double higher50 = 0, higher70 = 0, higher85 = 0, higher90 = 0;
  for (const auto& [name, usage] : newest.Cpus) {
    auto prev = previous.Cpus.find(name);
    // A processor that has just come online waits for its second reading.
    if (prev == previous.Cpus.end()) continue;
    CpuShares s = ComputeCpuShares(&usage, &prev->second);
    // No tick counted (or a counter that went backwards) gives 0/0 or x/0: such
    // a share says nothing and is never sent.
    if (anyNotFinite(s)) {
      quillon::log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %d \n", name,
                           usage.Total);
      continue;
    }

    // The aggregate "cpu" line is left out, so the counts number individual processors. A soft-IRQ
    // share of 72 on "cpu3" adds one to the 50 and 70 counts only.
    if (name != "cpu") {
      if (s.SoftIrq >= 50) higher50++;
      if (s.SoftIrq >= 70) higher70++;
      if (s.SoftIrq >= 85) higher85++;
      if (s.SoftIrq >= 90) higher90++;
    }

    // Gauges take the bare processor name as the label value, while the list's tags use "cpu="
    // plus the name.
    define::ProCpuUsage.Set({name}, s.Usage);
    define::ProCpuIowait.Set({name}, s.Iowait);
    define::ProCpuIrq.Set({name}, s.Irq);
    define::ProCpuSoftIrq.Set({name}, s.SoftIrq);
    define::ProcCpuIdle.Set({name}, s.Idle);
    define::ProcCpuUser.Set({name}, s.User);
    define::ProcCpuNice.Set({name}, s.Nice);
    define::ProcCpuSystem.Set({name}, s.System);
    define::ProcCpuSteal.Set({name}, s.Steal);
    define::ProcCpuGuest.Set({name}, s.Guest);

    const std::vector<std::string> tags{"cpu=" + name};
    out.push_back(GaugeValue(define::CpuUsage.Name, s.Usage, tags));
    out.push_back(GaugeValue(define::CpuIoWait.Name, s.Iowait, tags));
    out.push_back(GaugeValue(define::CpuIrq.Name, s.Irq, tags));
    out.push_back(GaugeValue(define::CpuSoftIrq.Name, s.SoftIrq, tags));
    out.push_back(GaugeValue(define::CpuIdle.Name, s.Idle, tags));
    out.push_back(GaugeValue(define::CpuUser.Name, s.User, tags));
    out.push_back(GaugeValue(define::CpuNice.Name, s.Nice, tags));
    out.push_back(GaugeValue(define::CpuSystem.Name, s.System, tags));
    out.push_back(GaugeValue(define::CpuSteal.Name, s.Steal, tags));
    out.push_back(GaugeValue(define::CpuGuest.Name, s.Guest, tags));
  }

  // The counts share the label value "cpu" and are set on every call, so a zero replaces an
  // earlier count.
  define::ProCpuSoftIrqHigher50.Set({"cpu"}, higher50);
  define::ProCpuSoftIrqHigher70.Set({"cpu"}, higher70);
  define::ProCpuSoftIrqHigher85.Set({"cpu"}, higher85);
  define::ProCpuSoftIrqHigher90.Set({"cpu"}, higher90);
  // These four entries carry no tags.
  out.push_back(GaugeValue(define::CpuSoftIrqHigher50.Name, higher50));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher70.Name, higher70));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher85.Name, higher85));
  out.push_back(GaugeValue(define::CpuSoftIrqHigher90.Name, higher90));
  return out;
}

std::optional<MetricList> CpuMetrics() { return CpuMetrics(CpuStore()); }

}  // namespace agent::funcs
