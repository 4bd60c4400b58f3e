// The metric value factory of the built-in collectors.
//
// Every built-in value is made here: the value rounded to one digit after the
// decimal point, the tags joined with ",", the type "gauge" through
// `GaugeValue`. `Endpoint`, `Timestamp` and `Frequency` stay empty: the
// collector task stamps them. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessal3/tessal3.pb.h"

namespace agent::funcs {

using MetricValue = tessal3::TransferRequest::MetricValue;
using MetricList = std::vector<MetricValue>;

// `val` written in fixed notation with one digit after the point (correctly
// rounded from the float's exact value, halves to even) and read back;
// not-a-number and the infinities pass through.
MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           const std::vector<std::string>& tags);

// NewMetricValue with the type "gauge".
MetricValue GaugeValue(std::string_view metric, double val,
                       const std::vector<std::string>& tags = {});

}  // namespace agent::funcs
