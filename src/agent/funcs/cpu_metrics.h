// The processor collector.
//
// `CpuMetrics` turns the two samples of the CPU store (cpu_stat.h) into the
// ten shares of every line name, counts the processors whose soft-interrupt
// share reaches 50, 70, 85 and 90 percent, sets the CPU gauge families and
// returns the values: ten per reported name, then the four counts. All shares
// of one run come from one copy of both samples, taken under one hold of the
// store's lock. Until both samples exist it returns an empty list. Runs in the
// processors' collector task; safe beside the sampler. Without an argument it
// reads the process's store.
#pragma once

#include <optional>

#include "agent/funcs/cpu_stat.h"
#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> CpuMetrics(const CpuStatStore& store);
std::optional<MetricList> CpuMetrics();

}  // namespace agent::funcs
