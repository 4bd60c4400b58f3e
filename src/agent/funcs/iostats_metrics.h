// The block-device collector.
//
// `IOStatsMetrics` reports, for every device of the store (disk_stats.h) that
// passes `collector.diskstats.deviceName` (white list and black list; an
// empty white list lets no device pass) and has two readings at least one
// whole second apart, the per-second figures of the interval: bytes and
// requests read and written, merged requests, the average wait per request
// and the share of the interval the device was busy. It sets the five
// block-device gauge families of each reported device. When no device is
// reported it returns no list. Runs in the block-device collector task,
// holding the store's shared lock for the whole run. Without an argument it
// reads the process's store.
#pragma once

#include <optional>

#include "agent/funcs/disk_stats.h"
#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> IOStatsMetrics(const DiskStatsStore& store);
std::optional<MetricList> IOStatsMetrics();

}  // namespace agent::funcs
