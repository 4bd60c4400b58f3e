// The value checks of uploaded batches, as a table per check.
#include "agent/http/upload_checks.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "agent/grpc/upload_result.h"

namespace agent::http {
namespace {

using MetricValue = tessal3::TransferRequest::MetricValue;

// Builds a MetricValue with only the four fields the checks read; every other field stays at its
// default.
MetricValue value(const std::string& metric, const std::string& endpoint, const std::string& tags,
                  int64_t ts) {
  MetricValue v;
  v.set_metric(metric);
  v.set_endpoint(endpoint);
  v.set_tags(tags);
  v.set_timestamp(ts);
  return v;
}

// Each row runs under both check sets. The rows with relay 0 show that the name-pattern and
// tag-format checks apply only under kLocal, while the endpoint, time stamp and emptiness checks
// apply under both. The row with an empty metric and the endpoint "h\n" gives EmptyParames, so
// emptiness is tested before the endpoint.
TEST(UploadChecks, OneValue) {
  struct Case {
    MetricValue v;
    int local;  // 0: passes
    // The code expected under kRelay, with 0 again meaning no failure is returned.
    int relay;
  };
  const Case cases[] = {
      {value("sys.host.cpu", "h", "", 1), 0, 0},
      {value("a_b_c", "h", "a=b", 1), 0, 0},
      {value("a.b_c.d", "h", "a=b,c", 1), 0, 0},
      {value("cpu.usage", "h", "", 1), rpc::InvalidMetric, 0},
      {value("Sys.host.cpu", "h", "", 1), rpc::InvalidMetric, 0},
      {value("sys..cpu", "h", "", 1), rpc::InvalidMetric, 0},
      {value("sys-host.cpu", "h", "", 1), rpc::InvalidMetric, 0},
      {value("sys.host.cpu.", "h", "", 1), rpc::InvalidMetric, 0},
      {value("sys.host.cpu", "h", "a=", 1), rpc::InvalidTagsFormat, 0},
      {value("sys.host.cpu", "h", "=b", 1), rpc::InvalidTagsFormat, 0},
      {value("sys.host.cpu", "h", "ab", 1), rpc::InvalidTagsFormat, 0},
      {value("sys.host.cpu", "h", "a:b=c", 1), rpc::InvalidTagsFormat, 0},
      {value("sys.host.cpu", "h", "", 0), rpc::InvalidTimeStamp, rpc::InvalidTimeStamp},
      {value("sys.host.cpu", "h", "", -5), rpc::InvalidTimeStamp, rpc::InvalidTimeStamp},
      // The endpoint is tested before the metric name, the metric name before
      // the time stamp, the time stamp before the tags.
      {value("Bad", "h\nx", "ab", 0), rpc::InvalidEndpoint, rpc::InvalidEndpoint},
      {value("sys.host.cpu", "h|x", "", 1), rpc::InvalidEndpoint, rpc::InvalidEndpoint},
      {value("Bad", "h", "ab", 0), rpc::InvalidMetric, rpc::InvalidTimeStamp},
      {value("sys.host.cpu", "h", "ab", 0), rpc::InvalidTimeStamp, rpc::InvalidTimeStamp},
      {value("", "h\n", "", 0), rpc::EmptyParames, rpc::EmptyParames},
      {value("sys.host.cpu", "", "", 1), rpc::EmptyParames, rpc::EmptyParames},
      {MetricValue(), rpc::EmptyParames, rpc::EmptyParames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.ShortDebugString());
    auto local = CheckUploadValue(c.v, UploadCheckSet::kLocal);
    auto relay = CheckUploadValue(c.v, UploadCheckSet::kRelay);
    // An empty optional is read as 0, so a 0 in the table means the check returned nothing.
    EXPECT_EQ(local.has_value() ? local->retCode : 0, c.local);
    EXPECT_EQ(relay.has_value() ? relay->retCode : 0, c.relay);
  }
}

// CheckUploadBatch reports only the first failing value. Under kLocal that is index 1, whose tags
// "a=" fail. kRelay skips the tag check, so index 1 passes and index 2, with an empty metric and
// endpoint, is the first to fail. An empty batch returns nothing.
TEST(UploadChecks, MessagesAndTheFirstFailingValue) {
  tessal3::TransferRequest batch;
  *batch.add_metricvalues() = value("sys.host.cpu", "h", "", 1);
  *batch.add_metricvalues() = value("sys.host.cpu", "h", "a=", 1);
  *batch.add_metricvalues() = value("", "", "", 0);
  auto r = CheckUploadBatch(batch, UploadCheckSet::kLocal);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index, 1);
  EXPECT_EQ(r->message, "tags invalid, not in a=b format");
  r = CheckUploadBatch(batch, UploadCheckSet::kRelay);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index, 2);
  EXPECT_EQ(r->message, "metric or endpoint is null");
  EXPECT_FALSE(CheckUploadBatch(tessal3::TransferRequest(), UploadCheckSet::kLocal).has_value());

  // "x" fails as a metric because a valid name needs at least three segments; its endpoint "h|" is
  // checked first, so that row gets the endpoint text.
  const std::pair<MetricValue, std::string> texts[] = {
      {value("x", "h|", "", 1), "Endpoint contains invalid character, /n or |"},
      {value("x", "h", "", 1), "metric invalid"},
      {value("a.b.c", "h", "", 0), "timestamp invalid, less than or equal zero"},
  };
  for (const auto& [v, text] : texts) {
    EXPECT_EQ(CheckUploadValue(v, UploadCheckSet::kLocal)->message, text);
  }
}

// The metric-name scan against the pattern it stands for, run by RE2: every
// name of up to six bytes over letters, digits, both joints, a hyphen, an
// upper-case letter and a byte of a multi-byte sequence, and some longer ones.
TEST(UploadChecks, MetricNameAsThePattern) {
  // The pattern needs three or more runs of lower-case letters or digits, joined by '.' or '_'.
  // For example, "a_b_c" matches, "a.b" has only two runs and fails, and "a.b." ends on a joint
  // and fails.
  const RE2 pattern("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  ASSERT_TRUE(pattern.ok());
  const std::string alphabet = "a9._-Z\xc3";
  // The extra names test anchoring at a newline on either end, a NUL kept by the length-6
  // constructor, a trailing two-byte character and a 300-byte first run.
  std::vector<std::string> names = {"sys.host.cpu.usage",
                                    "a_b_c",
                                    "a.b.c\n",
                                    "\na.b.c",
                                    std::string("a.b\0.c", 6),
                                    "a.b.c\xc3\xa9",
                                    "x1.y2_z3.w4_v5.u6",
                                    std::string(300, 'a') + ".b.c"};
  // Each round adds every name of the current length and then extends each one by every alphabet
  // byte. That gives 1+7+49+343+2401+16807+117649 = 137257 generated names.
  std::vector<std::string> level = {""};
  for (int len = 0; len <= 6; ++len) {
    names.insert(names.end(), level.begin(), level.end());
    // Stopping here avoids building the 823543 names of length 7.
    if (len == 6) break;
    std::vector<std::string> next;
    for (const std::string& n : level) {
      for (char c : alphabet) next.push_back(n + c);
    }
    level = std::move(next);
  }
  for (const std::string& n : names) {
    // ASSERT stops at the first disagreement and prints the name that caused it.
    ASSERT_EQ(ValidMetricName(n), RE2::FullMatch(n, pattern)) << n;
  }
}

}  // namespace
}  // namespace agent::http
