// The kernel-log collector: one sys.host.kernel.log value 1 per kernel line
// matched since the last collection and a 0 for every rule without matches,
// tagged "type=" + the rule's ShortName, and the rule's gauge; then it
// empties the store. Matches of rules no longer in the list are dropped.
// Without rules there is nothing to report and it gives no list. Runs in its
// collector task; takes the store's lock before the rule cache's.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> KernelLog();

}  // namespace agent::funcs
