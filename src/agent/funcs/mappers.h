// The collector table.
//
// `Mappers` holds fifteen rows; each row is a list of collectors, called one
// after another on every tick of the row's task, and the row's period in
// seconds (also the `Frequency` of its values). `BuildMappers` fills the table
// once at start-up, from the configuration record as it is then; the table is
// read-only afterwards, so the collector tasks read it without a lock. A later
// reload of the configuration changes neither the rows nor their periods.
//
// A collector returns a list of values (possibly empty) or no list at all; it
// never throws and never stops its task. Each collector carries the name its
// task logs it by: the package path, a point and the function name.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

struct Collector {
  std::string Name;  // "agent/funcs.CpuMetrics"
  std::function<std::optional<MetricList>()> Fn;
};

struct FuncsAndInterval {
  std::vector<Collector> Fs;
  int64_t Interval = 0;  // seconds, at least 1
};

// Called once by start-up, after the configuration is loaded and before the
// collector tasks start. Periods below 1 count as 60 s; the configuration
// record is not written back.
void BuildMappers();

// The table; empty until BuildMappers has run.
const std::vector<FuncsAndInterval>& Mappers();

}  // namespace agent::funcs
