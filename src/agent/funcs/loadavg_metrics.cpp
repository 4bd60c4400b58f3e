/*
 * Reads the load averages once per run and reports the same three figures twice: as the load gauge
 * families and as untagged values named after the catalogue entries. A failed read leaves the
 * gauges as they were.
 */
#include "agent/funcs/loadavg_metrics.h"

#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/toolkits/sys/proc/loadavg.h"
#include "quillon/log/log.h"

namespace agent::funcs {

std::optional<MetricList> LoadAvgMetrics() {
  auto l = sys::LoadAvg();
  if (!l.ok()) {
    quillon::log::ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", l.error());
    return std::nullopt;
  }
  define::ProLoadAvg1Min.Set(l->Avg1min);
  define::ProLoadAvg5Min.Set(l->Avg5min);
  define::ProLoadAvg15Min.Set(l->Avg15min);
  return MetricList{
      GaugeValue(define::LoadAvg1Min.Name, l->Avg1min),
      GaugeValue(define::LoadAvg5Min.Name, l->Avg5min),
      GaugeValue(define::LoadAvg15Min.Name, l->Avg15min),
  };
}

}  // namespace agent::funcs
