// The memory collector.
//
// `MemMetrics` reports memory and swap used and free (kB, as /proc/meminfo
// counts them) and their shares. Free memory is MemAvailable where the
// kernel gives it, else MemFree + Buffers + Cached; used is the rest of
// MemTotal, never below 0. It sets the four memory gauge families, which it
// registers for the exposition on its first run, so they appear only from
// then on. A failed read is logged and gives no list. Runs in the memory
// collector task only (the registration flag is that task's alone).
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> MemMetrics();

}  // namespace agent::funcs
