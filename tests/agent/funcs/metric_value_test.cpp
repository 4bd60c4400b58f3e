#include "agent/funcs/metric_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace agent::funcs {
namespace {

TEST(MetricValueTest, ValueKeepsOneDecimalCorrectlyRounded) {
  struct Case {
    double in;
    double want;
  };
  const Case cases[] = {
      {0.25, 0.2},    // halfway: to the even digit
      {12.25, 12.2},  // halfway
      {0.35, 0.3},    // the float lies just below the half
      {1.05, 1.1},    // the float lies just above the half
      {0.05, 0.1},    // just above the half
      {99.96, 100},   // carries into the next integer
      {47.368421052631575, 47.4},
      {-2.25, -2.2},
      {0, 0},
      {1e20, 1e20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GaugeValue("m", c.in).value(), c.want) << c.in;
  }
  EXPECT_TRUE(std::isnan(GaugeValue("m", std::numeric_limits<double>::quiet_NaN()).value()));
  EXPECT_EQ(GaugeValue("m", std::numeric_limits<double>::infinity()).value(),
            std::numeric_limits<double>::infinity());
  EXPECT_EQ(GaugeValue("m", -std::numeric_limits<double>::infinity()).value(),
            -std::numeric_limits<double>::infinity());
}

TEST(MetricValueTest, FieldsAndTags) {
  MetricValue v = GaugeValue("sys.host.disk.io.util", 12.25, {"device=sda", "x=1"});
  EXPECT_EQ(v.metric(), "sys.host.disk.io.util");
  EXPECT_EQ(v.tags(), "device=sda,x=1");
  EXPECT_EQ(v.metrictype(), "gauge");
  EXPECT_EQ(v.endpoint(), "");
  EXPECT_EQ(v.timestamp(), 0);
  EXPECT_EQ(v.frequency(), 0);

  EXPECT_EQ(GaugeValue("m", 1).tags(), "");
  // Tags are joined as given: no trimming, no escaping.
  EXPECT_EQ(GaugeValue("m", 1, {" a = b ", "", "c,d"}).tags(), " a = b ,,c,d");
  EXPECT_EQ(NewMetricValue("m", 1, "counter", {"k=v"}).metrictype(), "counter");
}

}  // namespace
}  // namespace agent::funcs
