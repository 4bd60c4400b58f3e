// The port collector: for every port of the watched list `Ports`, whether a
// socket uses it (sys.host.port.alive 1 or 0, tagged "port=N"), and the gauge
// of the socket count. A failed command ends the collection with the values
// made so far. Takes the current list once; runs in its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> PortMetrics();

}  // namespace agent::funcs
