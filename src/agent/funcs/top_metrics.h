// The top-process collector: CPU, memory and descriptor use of the five
// busiest processes (sys.host.topprocess.*, tagged pid, process and user) and
// their gauges. A failure of top itself is logged and gives no list.
// Stateless; runs in its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> Top();

}  // namespace agent::funcs
