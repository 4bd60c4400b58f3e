/*
 * Builds the protobuf values of the collectors. NewMetricValue fills the name, the rounded value,
 * the type and the comma-joined tags, and GaugeValue fixes the type to "gauge".
 */
#include "agent/funcs/metric_value.h"

#include <cmath>

#include "common/base/number.h"

namespace agent::funcs {

namespace {

double oneDecimal(double v) {
  // Non-finite values skip the text round trip and are stored unchanged.
  if (!std::isfinite(v)) return v;
  return common::ParseDouble(common::FormatFixed(v, 1)).value_or(v);
}

}  // namespace

MetricValue NewMetricValue(std::string_view metric, double val, std::string_view metricType,
                           const std::vector<std::string>& tags) {
  MetricValue mv;
  mv.set_metric(std::string(metric));
  mv.set_value(oneDecimal(val));
  mv.set_metrictype(std::string(metricType));
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    // {"a=1","b=2"} joins to "a=1,b=2", and no tags give an empty string.
    if (i) joined += ',';
    joined += tags[i];
  }
  mv.set_tags(std::move(joined));
  return mv;
}

MetricValue GaugeValue(std::string_view metric, double val, const std::vector<std::string>& tags) {
  return NewMetricValue(metric, val, "gauge", tags);
}

}  // namespace agent::funcs
