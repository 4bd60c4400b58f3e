// The memory and load collectors over fixture /proc files.
#include "agent/funcs/mem_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/funcs/host_metrics.h"
#include "agent/funcs/loadavg_metrics.h"
#include "agent/funcs/package_state.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using ::testing::ElementsAre;
using ::testing::Pair;

// Writes one "key value kB" line per pair, in the given order, as /proc/meminfo lays them out.
// Each key already ends in its colon.
std::string meminfo(const std::vector<std::pair<std::string, uint64_t>>& kv) {
  std::string s;
  for (auto& [k, v] : kv) s += common::Sprintf("%s %d kB\n", k, v);
  return s;
}

TEST(MemMetrics, FirstRunRegistersTheGauges) {
  agenttest::HostTree host;
  host.Write("/proc/meminfo", meminfo({{"MemTotal:", 1000}, {"MemAvailable:", 800}}));
  // Unregistered until the collector's first run in this process.
  if (!registerMem) {
    EXPECT_FALSE(define::ProMemUsed.Registered());
  }
  ASSERT_TRUE(MemMetrics().has_value());
  EXPECT_TRUE(registerMem);
  for (auto* g : {&define::ProMemUsed, &define::ProMemFree, &define::ProMemUsedPercent,
                  &define::ProMemFreePercent}) {
    EXPECT_TRUE(g->Registered()) << g->Name();
  }
  // The first run's figures are in them already.
  EXPECT_EQ(fixture::Gauge(define::ProMemUsed), 200);
  EXPECT_EQ(fixture::Gauge(define::ProMemFreePercent), 80);
  // The log is captured only now, so this checks that a second run, with the gauges already
  // registered, logs no error.
  LogCapture log;
  ASSERT_TRUE(MemMetrics().has_value());
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST(MemMetrics, Figures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> file;
    std::vector<double>
        want;  // used, free, swap used, swap free, free%, used%, swap free%, swap used%
  };
  // Traced from the rows: with MemAvailable, free is 800 and used is 1000 - 800 = 200. Without it,
  // free is MemFree + Buffers + Cached = 100 + 50 + 150 = 300, so used is 700. Shares keep one
  // decimal, so 1 of 3 gives 33.3. When free exceeds total, used is 0, and with no total every
  // share is 0.
  const Case cases[] = {
      {"available memory",
       {{"MemTotal:", 1000},
        {"MemFree:", 10},
        {"MemAvailable:", 800},
        {"SwapTotal:", 400},
        {"SwapFree:", 300}},
       {200, 800, 100, 300, 80, 20, 75, 25}},
      {"older kernel: free, buffers and cache",
       {{"MemTotal:", 1000}, {"MemFree:", 100}, {"Buffers:", 50}, {"Cached:", 150}},
       {700, 300, 0, 0, 30, 70, 0, 0}},
      {"shares rounded as the values are",
       {{"MemTotal:", 3}, {"MemAvailable:", 1}, {"SwapTotal:", 3}, {"SwapFree:", 2}},
       {2, 1, 1, 2, 33.3, 66.7, 66.7, 33.3}},
      {"more free than total is nothing used",
       {{"MemTotal:", 100}, {"MemAvailable:", 150}},
       {0, 150, 0, 0, 150, 0, 0, 0}},
      {"no total", {{"MemFree:", 5}}, {0, 5, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agenttest::HostTree host;
    host.Write("/proc/meminfo", meminfo(c.file));
    auto list = MemMetrics();
    ASSERT_TRUE(list.has_value());
    std::vector<std::string> metrics;
    std::vector<double> values;
    for (auto& v : *list) {
      metrics.push_back(v.metric());
      values.push_back(v.value());
      EXPECT_EQ(v.tags(), "");
    }
    EXPECT_THAT(metrics, ElementsAre("sys.host.memory.used", "sys.host.memory.free",
                                     "sys.host.memory.swap.used", "sys.host.memory.swap.free",
                                     "sys.host.memory.free.percent", "sys.host.memory.used.percent",
                                     "sys.host.memory.swap.free.percent",
                                     "sys.host.memory.swap.used.percent"));
    EXPECT_EQ(values, c.want);
    // The gauges carry the same used and used-percent figures as the list. Index 5 is used percent
    // in the case order.
    EXPECT_EQ(fixture::Gauge(define::ProMemUsed), c.want[0]);
    EXPECT_EQ(fixture::Gauge(define::ProMemUsedPercent), c.want[5]);
  }
}

// The tree has no meminfo file, so the open fails. That gives no list and exactly one error line.
TEST(MemMetrics, UnreadableFile) {
  agenttest::HostTree host;
  LogCapture log;
  EXPECT_FALSE(MemMetrics().has_value());
  ASSERT_EQ(log.Texts(quillon::log::kError).size(), 1u);
  EXPECT_THAT(log.Texts(quillon::log::kError)[0],
              ::testing::StartsWith("[funcs][MemMetrics] get memory info failed: open "));
}

TEST(LoadAvgMetrics, ValuesAndGauges) {
  // Registers the three load gauges so that fixture::Gauge can read them back.
  fixture::Register({&define::ProLoadAvg1Min, &define::ProLoadAvg5Min, &define::ProLoadAvg15Min});
  agenttest::HostTree host;
  host.Write("/proc/loadavg", "0.52 1.25 3.06 2/613 12345\n");
  auto list = LoadAvgMetrics();
  ASSERT_TRUE(list.has_value());
  // List values keep one decimal (0.52 to 0.5, 1.25 to 1.2, 3.06 to 3.1), while the gauges below
  // keep the file's own figures.
  EXPECT_THAT(fixture::Values(*list, ""),
              ElementsAre(Pair("sys.host.loadavg1min", 0.5), Pair("sys.host.loadavg5min", 1.2),
                          Pair("sys.host.loadavg15min", 3.1)));
  EXPECT_EQ(fixture::Gauge(define::ProLoadAvg1Min), 0.52);
  EXPECT_EQ(fixture::Gauge(define::ProLoadAvg15Min), 3.06);

  // A line with only one field cannot be parsed. It gives no list and a single error line.
  host.Write("/proc/loadavg", "0.52\n");
  LogCapture log;
  EXPECT_FALSE(LoadAvgMetrics().has_value());
  ASSERT_EQ(log.Texts(quillon::log::kError).size(), 1u);
  EXPECT_THAT(log.Texts(quillon::log::kError)[0],
              ::testing::StartsWith("[funcs][LoadAvgMetrics] get loadavg failed: "));
}

}  // namespace
}  // namespace agent::funcs
