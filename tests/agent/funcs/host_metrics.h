// Helpers of the host-collector tests: a clock the test moves by hand, the
// gauge families made readable, and lookups in a collector's list.
#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/define/gauges.h"
#include "agent/funcs/metric_value.h"
#include "common/base/clock.h"
#include "testing/fake_clock.h"

namespace agent::funcs::fixture {

// Sleeps return at once; the time moves only when the test advances it.
class ManualClock : public agenttest::FakeClock {
 public:
  ManualClock() : FakeClock(1700000000, Mode::kReturn) {}
};

// Families keep no series until registered; the tests register the ones they
// read (once per process).
inline void Register(std::initializer_list<define::GaugeFamily*> families) {
  for (auto* g : families) {
    if (!g->Registered()) (void)define::RegisterGauge(*g);
  }
}

// The value of the series with these label values, or nothing when the
// family has no such series.
inline std::optional<double> Gauge(define::GaugeFamily& g,
                                   const std::vector<std::string>& values = {}) {
  auto* f = g.Family();
  if (f == nullptr) return std::nullopt;
  std::map<std::string, std::string> labels;
  for (size_t i = 0; i < values.size(); ++i) labels[std::string(g.Label(i))] = values[i];
  if (!f->Has(labels)) return std::nullopt;
  return f->Add(labels).Value();
}

// (metric, value) of the values carrying `tags`, in list order.
inline std::vector<std::pair<std::string, double>> Values(const MetricList& list,
                                                          const std::string& tags) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& v : list) {
    if (v.tags() == tags) out.emplace_back(v.metric(), v.value());
  }
  return out;
}

}  // namespace agent::funcs::fixture
