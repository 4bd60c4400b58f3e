/*
 * Runs the socket summary command, takes the ESTAB, TIME-WAIT and CLOSE-WAIT counts from its map,
 * mirrors each into the connection-count gauge under its state label and returns the three as
 * untagged metric values.
 */
#include "agent/funcs/socket_stat_metrics.h"

#include "agent/define/gauges.h"
#include "agent/toolkits/sys/exec/socket_stat.h"
#include "quillon/log/log.h"

namespace agent::funcs {

std::optional<MetricList> SocketStatSummaryMetrics() {
  auto s = sys::SocketStatSummary();
  if (!s.ok()) {
    quillon::log::ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.error());
    return std::nullopt;
  }
  // at() throws when a state is absent from the summary, so the summary must hold all three keys.
  const double est = s->at("ESTAB"), tw = s->at("TIME-WAIT"), cw = s->at("CLOSE-WAIT");
  define::ProTcpConnCount.Set({"ESTAB"}, est);
  define::ProTcpConnCount.Set({"TIME-WAIT"}, tw);
  define::ProTcpConnCount.Set({"CLOSE-WAIT"}, cw);
  return MetricList{
      GaugeValue("sys.host.tcp.establish.count", est),
      GaugeValue("sys.host.tcp.timewait.count", tw),
      GaugeValue("sys.host.tcp.closewait.count", cw),
  };
}

}  // namespace agent::funcs
