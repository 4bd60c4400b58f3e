/*
 * Runs one shell probe per watched port, counting socket lines whose local address ends in
 * ":port", and reports 1 when that count is not 0.
 */
#include "agent/funcs/port_metrics.h"

#include <chrono>
#include <string>

#include "agent/define/gauges.h"
#include "agent/funcs/package_state.h"
#include "agent/toolkits/sys/exec/probe_run.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/base/strfmt.h"

namespace agent::funcs {

std::optional<MetricList> PortMetrics() {
  auto ports = Ports();
  MetricList out;
  for (uint32_t port : *ports) {
    sys::ProbeRun r = sys::RunProbe(
        "PortMetrics", common::Sprintf("ss -tlnua 2>/dev/null|awk '$(NF-1)~/:%d$/'|wc -l", port),
        std::chrono::seconds(5));
    // A failed probe stops the loop, and the ports after it get no value this run.
    if (!r.Err.ok()) break;
    // Output that is not a number counts as 0 sockets.
    double count = common::ParseDouble(sys::TrimSpace(r.Out)).value_or(0);
    out.push_back(
        GaugeValue("sys.host.port.alive", count != 0 ? 1 : 0, {common::Sprintf("port=%d", port)}));
    define::ProPortAlive.Set({std::to_string(port)}, count);
  }
  return out;
}

}  // namespace agent::funcs
