#include "agent/funcs/cpu_metrics.h"

#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/define/gauges.h"
#include "agent/funcs/cpu_stat.h"
#include "common/base/hostpath.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

namespace fs = std::filesystem;

const char* const kNames[] = {"sys.host.cpu.usage",   "sys.host.cpu.iowait", "sys.host.cpu.irq",
                              "sys.host.cpu.softirq", "sys.host.cpu.idle",   "sys.host.cpu.user",
                              "sys.host.cpu.nice",    "sys.host.cpu.system", "sys.host.cpu.steal",
                              "sys.host.cpu.guest"};
const char* const kCounts[] = {"sys.host.cpu.softirq.higher50", "sys.host.cpu.softirq.higher70",
                               "sys.host.cpu.softirq.higher85", "sys.host.cpu.softirq.higher90"};

std::optional<double> gauge(define::GaugeFamily& g, const std::string& cpu) {
  auto* f = g.Family();
  if (f == nullptr || !f->Has({{"cpu", cpu}})) return std::nullopt;
  return f->Add({{"cpu", cpu}}).Value();
}

// Each sampling pass reads /proc/stat from a fixture tree that the test
// rewrites between passes.
class CpuMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The families the exposition registers at start; the soft-interrupt
    // counts are registered here too so that the test can read them.
    for (define::GaugeFamily* g :
         {&define::ProCpuUsage, &define::ProCpuIowait, &define::ProCpuIrq, &define::ProCpuSoftIrq,
          &define::ProcCpuIdle, &define::ProcCpuUser, &define::ProcCpuNice, &define::ProcCpuSystem,
          &define::ProcCpuSteal, &define::ProcCpuGuest, &define::ProCpuSoftIrqHigher50,
          &define::ProCpuSoftIrqHigher70, &define::ProCpuSoftIrqHigher85,
          &define::ProCpuSoftIrqHigher90}) {
      ASSERT_TRUE(define::RegisterGauge(*g).ok());
    }
  }
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ / "proc");
    common::SetHostRootForTest(root_.string());
  }
  void TearDown() override { common::SetHostRootForTest(""); }
  CpuStatStore& store() { return *store_; }
  // Starts again from an empty store.
  void freshStore() { store_.emplace(); }
  // One sampling pass over the given /proc/stat text.
  void sample(const std::string& stat) {
    std::ofstream(root_ / "proc" / "stat") << stat << "intr 1 2 3\nctxt 10\n";
    ASSERT_TRUE(store().Update().ok());
  }
  // The values of one name, in list order, or nothing when it was not reported.
  static std::vector<double> valuesOf(const MetricList& list, const std::string& cpu) {
    std::vector<double> out;
    for (const auto& v : list) {
      if (v.tags() == "cpu=" + cpu) out.push_back(v.value());
    }
    return out;
  }
  static std::vector<double> counts(const MetricList& list) {
    std::vector<double> out;
    for (const auto& v : list) {
      if (v.tags().empty()) out.push_back(v.value());
    }
    return out;
  }
  agenttest::TempDir tmp_{"cpu_metrics_test"};
  fs::path root_;
  std::optional<CpuStatStore> store_{std::in_place};
};

TEST_F(CpuMetricsTest, SharesOfTheLastInterval) {
  sample("cpu0 100 0 50 800 10 0 5 0 0 0\n");
  auto before = CpuMetrics(store());
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->empty());

  sample("cpu0 130 0 60 850 10 0 10 0 0 0\n");
  auto list = CpuMetrics(store());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 14u);
  // usage, iowait, irq, softirq, idle, user, nice, system, steal, guest
  const double want[] = {47.4, 0, 0, 5.3, 52.6, 31.6, 0, 10.5, 0, 0};
  for (int i = 0; i < 10; ++i) {
    const auto& v = (*list)[i];
    EXPECT_EQ(v.metric(), kNames[i]);
    EXPECT_EQ(v.tags(), "cpu=cpu0");
    EXPECT_EQ(v.value(), want[i]) << kNames[i];
    EXPECT_EQ(v.metrictype(), "gauge");
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[10 + i].metric(), kCounts[i]);
    EXPECT_EQ((*list)[10 + i].tags(), "");
    EXPECT_EQ((*list)[10 + i].value(), 0);
  }

  // The gauges hold the shares as computed, not rounded.
  EXPECT_DOUBLE_EQ(*gauge(define::ProCpuUsage, "cpu0"), 100 * (95.0 - 50) / 95);
  EXPECT_DOUBLE_EQ(*gauge(define::ProcCpuIdle, "cpu0"), 100 * 50.0 / 95);
  EXPECT_DOUBLE_EQ(*gauge(define::ProcCpuUser, "cpu0"), 30.0 * 100 / 95);
  EXPECT_DOUBLE_EQ(*gauge(define::ProCpuSoftIrq, "cpu0"), 5.0 * 100 / 95);
  EXPECT_EQ(*gauge(define::ProCpuSoftIrqHigher50, "cpu"), 0);

  EXPECT_DOUBLE_EQ(CpuSharesOf(store(), "cpu0").User, 30.0 * 100 / 95);
  EXPECT_TRUE(std::isnan(CpuSharesOf(store(), "cpu7").User));

  auto stats = store().Last();
  ASSERT_TRUE(stats[0] && stats[1]);
  EXPECT_EQ(stats[0]->Cpus.at("cpu0").User, 130u);
  EXPECT_EQ(stats[1]->Cpus.at("cpu0").User, 100u);
}

TEST_F(CpuMetricsTest, LineWithoutTicksKeepsItsEarlierPair) {
  sample("cpu0 100 0 50 800 10 0 5 0 0 0\n");
  sample("cpu0 130 0 60 850 10 0 10 0 0 0\n");
  LogCapture log;
  sample("cpu0 130 0 60 850 10 0 10 0 0 0\n");
  sample("cpu0 130 0 60 850 10 0 10 0 0 0\n");
  auto list = CpuMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(valuesOf(*list, "cpu0"),
            (std::vector<double>{47.4, 0, 0, 5.3, 52.6, 31.6, 0, 10.5, 0, 0}));
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());

  // Ticks again: the new interval counts from the last reading that had them.
  sample("cpu0 230 0 60 850 10 0 10 0 0 0\n");
  list = CpuMetrics(store());
  EXPECT_EQ(valuesOf(*list, "cpu0"), (std::vector<double>{100, 0, 0, 0, 0, 100, 0, 0, 0, 0}));
}

TEST_F(CpuMetricsTest, NoTickBeforeTheWindowIsKeptIsNotANumber) {
  sample("cpu 200 0 100 1600 20 0 10 0 0 0\ncpu0 100 0 50 800 10 0 5 0 0 0\n");
  sample("cpu 200 0 100 1600 20 0 10 0 0 0\ncpu0 130 0 60 850 10 0 10 0 0 0\n");
  LogCapture log;
  auto list = CpuMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(valuesOf(*list, "cpu").empty());
  EXPECT_EQ(valuesOf(*list, "cpu0").size(), 10u);
  EXPECT_EQ(list->size(), 14u);
  EXPECT_EQ(
      log.Texts(quillon::log::kError),
      std::vector<std::string>{"[funcs][CpuMetrics] Value nan exist. cpu: cpu, total: 1930 \n"});
}

TEST_F(CpuMetricsTest, SoftInterruptCounts) {
  struct Case {
    std::string second;
    std::vector<double> want;  // higher50, 70, 85, 90
  };
  // From all-idle lines, each processor counts 100 ticks and the host line 200
  // (or 100): the soft-interrupt shares are the figures written.
  const Case cases[] = {
      // 72 and 10, the host line at 41.
      {"cpu 0 0 0 1118 0 0 82 0 0 0\ncpu0 0 0 0 1028 0 0 72 0 0 0\ncpu1 0 0 0 1090 0 0 10 0 0 0\n",
       {1, 1, 0, 0}},
      // 92 counts in all four; the host line at 92 is never counted.
      {"cpu 0 0 0 1008 0 0 92 0 0 0\ncpu0 0 0 0 1008 0 0 92 0 0 0\ncpu1 0 0 0 1100 0 0 0 0 0 0\n",
       {1, 1, 1, 1}},
      // Exactly at a threshold counts.
      {"cpu 0 0 0 1070 0 0 130 0 0 0\ncpu0 0 0 0 1050 0 0 50 0 0 0\ncpu1 0 0 0 1020 0 0 80 0 0 0\n",
       {2, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    freshStore();
    sample(
        "cpu 0 0 0 1000 0 0 0 0 0 0\ncpu0 0 0 0 1000 0 0 0 0 0 0\ncpu1 0 0 0 1000 0 0 0 0 0 0\n");
    sample(c.second);
    auto list = CpuMetrics(store());
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 34u);
    EXPECT_EQ(counts(*list), c.want);
    EXPECT_EQ(*gauge(define::ProCpuSoftIrqHigher50, "cpu"), c.want[0]);
    EXPECT_EQ(*gauge(define::ProCpuSoftIrqHigher90, "cpu"), c.want[3]);
  }
}

TEST_F(CpuMetricsTest, CountersGoingBackwards) {
  struct Case {
    std::string second;
    std::vector<double> want;  // empty: not reported
    std::string warn;
    std::string error;
  };
  const std::string first = "cpu0 100 0 50 800 500 0 5 0 0 0\n";  // total 1455
  const Case cases[] = {
      // iowait 500 then 490: its share is 0, with the WARN line.
      {"cpu0 130 0 60 850 490 0 10 0 0 0\n",
       {41.2, 0, 0, 5.9, 58.8, 35.3, 0, 11.8, 0, 0},
       "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
       "procStatHistory[1].Cpu.Iowait\n",
       ""},
      // user 100 then 90: a difference of 0, not a wrapped counter.
      {"cpu0 90 0 60 900 500 0 5 0 0 0\n", {0, 0, 0, 0, 100, 0, 0, 10, 0, 0}, "", ""},
      // Every counter smaller (a reset): no tick counted, nothing reported.
      {"cpu0 10 0 5 80 50 0 0 0 0 0\n",
       {},
       "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
       "procStatHistory[1].Cpu.Iowait\n",
       "[funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 145 \n"},
      // The total smaller while idle grew: x/0 is no share either.
      {"cpu0 10 0 5 900 500 0 0 0 0 0\n",
       {},
       "",
       "[funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 1415 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    freshStore();
    sample(first);
    sample(c.second);
    LogCapture log;
    auto list = CpuMetrics(store());
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(valuesOf(*list, "cpu0"), c.want);
    auto warn = log.Texts(quillon::log::kWarn);
    auto error = log.Texts(quillon::log::kError);
    EXPECT_EQ(warn, c.warn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warn});
    EXPECT_EQ(error,
              c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST_F(CpuMetricsTest, ProcessorThatComesOnlineLate) {
  sample("cpu0 0 0 0 1000 0 0 0 0 0 0\n");
  sample("cpu0 50 0 0 1050 0 0 0 0 0 0\ncpu1 0 0 0 1000 0 0 0 0 0 0\n");
  LogCapture log;
  auto list = CpuMetrics(store());
  EXPECT_EQ(valuesOf(*list, "cpu0").size(), 10u);
  EXPECT_TRUE(valuesOf(*list, "cpu1").empty());
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());

  sample("cpu0 100 0 0 1100 0 0 0 0 0 0\ncpu1 25 0 0 1075 0 0 0 0 0 0\n");
  list = CpuMetrics(store());
  EXPECT_EQ(valuesOf(*list, "cpu1"), (std::vector<double>{25, 0, 0, 0, 75, 25, 0, 0, 0, 0}));

  // Offline again: only the lines of the newest sample are reported.
  sample("cpu0 150 0 0 1150 0 0 0 0 0 0\n");
  list = CpuMetrics(store());
  EXPECT_TRUE(valuesOf(*list, "cpu1").empty());
  EXPECT_EQ(list->size(), 14u);
}

TEST_F(CpuMetricsTest, OneRunSeesOnePairOfSamples) {
  // The sampler alternates between intervals of pure user time and pure idle
  // time; shares mixed from two different pairs would not add up to 100.
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    uint64_t user = 0, idle = 0;
    for (int i = 0; !stop && i < 2000; ++i) {
      (i % 2 ? user : idle) += 100;
      const fs::path tmp = root_ / "proc" / "stat.tmp";
      std::ofstream(tmp) << "cpu0 " << user << " 0 0 " << idle << " 0 0 0 0 0 0\n";
      fs::rename(tmp, root_ / "proc" / "stat");
      // A read that races the rename may fail; the next pass reads again.
      (void)store().Update();
    }
  });
  int checked = 0;
  while (checked < 200) {
    auto list = CpuMetrics(store());
    ASSERT_TRUE(list.has_value());
    auto v = valuesOf(*list, "cpu0");
    if (v.empty()) continue;
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[0] + v[4], 100) << "usage " << v[0] << " idle " << v[4];
    EXPECT_EQ(v[0], v[5]) << "usage " << v[0] << " user " << v[5];
    ++checked;
  }
  stop = true;
  sampler.join();
}

}  // namespace
}  // namespace agent::funcs
