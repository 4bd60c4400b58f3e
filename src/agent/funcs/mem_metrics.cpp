/*
 * Turns one /proc/meminfo reading into memory and swap values and sets the four memory gauges.
 * MemMetrics derives free and used memory and their shares through share. On the first run only,
 * guarded by the package flag registerMem, it registers the gauge families. It then sets the
 * gauges and returns eight untagged values.
 */
#include "agent/funcs/mem_metrics.h"

#include "agent/define/gauges.h"
#include "agent/funcs/package_state.h"
#include "agent/toolkits/sys/proc/meminfo.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// The share as the values carry it: one decimal, rounded as the factory does.
double share(uint64_t part, uint64_t whole) {
  // A zero whole, such as SwapTotal 0 on a host without swap, gives a share of 0 instead of a
  // division by zero.
  if (whole == 0) return 0;
  double v = 100 * static_cast<double>(part) / static_cast<double>(whole);
  // The value is rounded through its one-decimal text: 1 of 3 gives 33.333…, which becomes "33.3"
  // and then 33.3. If the text does not read back, the unrounded value is kept.
  return common::ParseDouble(common::FormatFixed(v, 1)).value_or(v);
}

void registerMemGauges() {
  for (define::GaugeFamily* g : {&define::ProMemUsed, &define::ProMemFree,
                                 &define::ProMemUsedPercent, &define::ProMemFreePercent}) {
    if (auto err = define::RegisterGauge(*g); !err.ok()) {
      quillon::log::ERROR("[funcs][MemMetrics] register gauge failed:", g->FullName(), err);
    }
  }
}

}  // namespace

std::optional<MetricList> MemMetrics() {
  auto mem = sys::MemInfo();
  if (!mem.ok()) {
    quillon::log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.error());
    return std::nullopt;
  }
  const sys::Mem& m = *mem;
  // A MemAvailable of 0 counts as absent: MemFree 100, Buffers 20 and Cached 30 give a free of
  // 150.
  const uint64_t free = m.MemAvailable != 0 ? m.MemAvailable : m.MemFree + m.Buffers + m.Cached;
  // Clamped to 0 when free exceeds total, since the unsigned subtraction would otherwise wrap
  // around.
  const uint64_t used = m.MemTotal > free ? m.MemTotal - free : 0;
  const double freePct = share(free, m.MemTotal);
  const double usedPct = share(used, m.MemTotal);
  const double swapFreePct = share(m.SwapFree, m.SwapTotal);
  const double swapUsedPct = share(m.SwapUsed, m.SwapTotal);

  // Registered before the first setting: an unregistered family drops what it
  // is set to, and the first run's figures must show.
  if (!registerMem) {
    registerMemGauges();
    registerMem = true;
  }
  define::ProMemUsed.Set(static_cast<double>(used));
  define::ProMemFree.Set(static_cast<double>(free));
  define::ProMemUsedPercent.Set(usedPct);
  define::ProMemFreePercent.Set(freePct);

  return MetricList{
      GaugeValue("sys.host.memory.used", static_cast<double>(used)),
      GaugeValue("sys.host.memory.free", static_cast<double>(free)),
      GaugeValue("sys.host.memory.swap.used", static_cast<double>(m.SwapUsed)),
      GaugeValue("sys.host.memory.swap.free", static_cast<double>(m.SwapFree)),
      GaugeValue("sys.host.memory.free.percent", freePct),
      GaugeValue("sys.host.memory.used.percent", usedPct),
      GaugeValue("sys.host.memory.swap.free.percent", swapFreePct),
      GaugeValue("sys.host.memory.swap.used.percent", swapUsedPct),
  };
}

}  // namespace agent::funcs
