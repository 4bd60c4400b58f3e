// The TCP-state collector: the counts of ESTAB, TIME-WAIT and CLOSE-WAIT
// connections (sys.host.tcp.*.count, no tags) and their gauge. A failed
// command is logged and gives no list. Stateless; runs in its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> SocketStatSummaryMetrics();

}  // namespace agent::funcs
