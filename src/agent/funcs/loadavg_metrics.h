// The load collector: the 1, 5 and 15 minute load averages of /proc/loadavg,
// without tags, and the three load gauge families. A failed read is logged
// and gives no list. Stateless; runs in its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> LoadAvgMetrics();

}  // namespace agent::funcs
