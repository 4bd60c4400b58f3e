// The network-interface collector.
//
// `NetMetrics` reports, for every interface of the store (iface_stats.h) that
// has two readings, the rates between them: bytes, packets and errors per
// second, dropped packets over the interval and as a share of the packets,
// and (for names without "vent", which are not links of their own) the share
// of the link speed used. It sets the four network gauge families for every
// such interface. An interface whose two readings are less than a whole
// second apart is passed over for that run, so no infinite rate is sent.
// When no interface has two readings it returns no list. Runs in the network
// collector task, holding the store's shared lock for the whole run. Without
// an argument it reads the process's store.
#pragma once

#include <optional>

#include "agent/funcs/iface_stats.h"
#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> NetMetrics(const IfaceStatsStore& store);
std::optional<MetricList> NetMetrics();

}  // namespace agent::funcs
