#include "agent/define/metric.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace agent::define {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/tests/agent/define/testdata/" + name);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The fixture holds the whole catalogue as the local API must answer it: ten
// groups in ascending order, five of them null, the entries in list order with
// their texts byte for byte.
TEST(MetricOverviewTest, JsonMatchesTheCatalogue) {
  std::string want = readFixture("collect.json");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(MetricOverviewJSON(), want);
}

TEST(MetricOverviewTest, GroupsAndEntriesOutsideThem) {
  const Overview& o = MetricOverview();
  ASSERT_EQ(o.size(), 10u);
  EXPECT_FALSE(o.at(NET).has_value());
  ASSERT_TRUE(o.at(IO).has_value());
  EXPECT_EQ(o.at(IO)->size(), 8u);
  EXPECT_EQ(o.at(IO)->front().Name, "sys.host.disk.io.read.bytes");
  EXPECT_EQ(KLOG.String(), "kernel_log");
  // The two process-count entries belong to no group.
  for (const auto& [type, list] : o) {
    if (!list) continue;
    for (const Metric& m : *list) {
      EXPECT_NE(m.Name, ProcTotalCount.Name);
      EXPECT_NE(m.Name, ProcCountUsedPercent.Name);
    }
  }
  EXPECT_EQ(ProcTotalCount.NameCHN, "当前进总程数");
}

}  // namespace
}  // namespace agent::define
