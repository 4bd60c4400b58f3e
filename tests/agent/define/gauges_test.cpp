/*
 * Checks the gauge families: their definitions against a text table, that setting an unregistered
 * family leaves nothing in the registry, and that a registered family keeps one series per label
 * set. It also checks that a second family of an already registered name is refused, and that
 * setting from several threads during collection is handled. The helpers search
 * MetricsRegistry().Collect() by full family name. Each test registers a different family, since a
 * registration in one test persists into the later ones.
 */
#include "agent/define/gauges.h"

#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agent::define {
namespace {

// The collected value of a registered family for one label set.
std::optional<double> collected(const std::string& fullName, const prometheus::Labels& labels) {
  // Label pairs go into a map, so a series matches only on exactly the same set, in any order.
  for (const auto& fam : MetricsRegistry().Collect()) {
    if (fam.name != fullName) continue;
    for (const auto& m : fam.metric) {
      prometheus::Labels got;
      for (const auto& l : m.label) got.emplace(l.name, l.value);
      if (got == labels) return m.gauge.value;
    }
  }
  // Absent family and no matching label set both give nullopt.
  return std::nullopt;
}

bool exposed(const std::string& fullName) {
  for (const auto& fam : MetricsRegistry().Collect()) {
    if (fam.name == fullName) return true;
  }
  return false;
}

// name|help|labels of every family in definition order.
TEST(GaugesTest, DefinitionsMatchTheTable) {
  std::ifstream f(std::string(AGENT_SOURCE_DIR) + "/tests/agent/define/testdata/gauges.txt");
  std::vector<std::string> want;
  // Drops the text up to the first '|'; a line without one stays whole, since npos + 1 wraps to 0.
  for (std::string line; std::getline(f, line);) want.push_back(line.substr(line.find('|') + 1));
  ASSERT_EQ(want.size(), 62u);

  std::set<std::string> names;
  for (size_t i = 0; i < AllGauges().size(); ++i) {
    const GaugeFamily& g = *AllGauges()[i];
    std::string got = std::string(g.Name()) + "|" + std::string(g.Help()) + "|";
    // Labels are joined by commas, e.g. "device,mount".
    for (size_t l = 0; l < g.LabelCount(); ++l) got += (l ? "," : "") + std::string(g.Label(l));
    EXPECT_EQ(got, want[i]) << "family " << i;
    names.insert(std::string(g.Name()));
  }
  EXPECT_EQ(names.size(), 62u);
  // The exposed name is the family name with a sys_host_ prefix, keeping the odd capital W.
  EXPECT_EQ(ProIoWriteBytes.FullName(), "sys_host_disk_io_Write_bytes");
}

TEST(GaugesTest, UnregisteredFamiliesKeepNothing) {
  ProProcessCpu.Set({"nginx", "1234"}, 12.5);
  ProFillDataVolume.Set(3);
  EXPECT_FALSE(ProProcessCpu.Registered());
  EXPECT_EQ(ProProcessCpu.Family(), nullptr);
  // Values set before registration never reach the registry.
  EXPECT_FALSE(exposed("sys_host_process_cpu_usage"));
  EXPECT_FALSE(exposed("sys_host_fill_data_volume"));
}

TEST(GaugesTest, RegisteredFamiliesKeepEveryLabelSet) {
  ASSERT_TRUE(RegisterGauge(ProDfFree).ok());
  ProDfFree.Set({"/dev/sda1", "/"}, 100);
  ProDfFree.Set({"/dev/sdb1", "/data"}, 7.25);
  ProDfFree.Set({"/dev/sda1", "/"}, 90);
  // Still two series afterwards, since the mismatched call adds none.
  ProDfFree.Set({"/dev/sda1"}, 1);  // wrong count of values: ignored
  EXPECT_EQ(collected("sys_host_disk_df_free", {{"device", "/dev/sda1"}, {"mount", "/"}}), 90);
  EXPECT_EQ(collected("sys_host_disk_df_free", {{"device", "/dev/sdb1"}, {"mount", "/data"}}),
            7.25);
  EXPECT_EQ(ProDfFree.Family()->Collect().at(0).metric.size(), 2u);

  // A family without labels is exposed as 0 from its registration on.
  ASSERT_TRUE(RegisterGauge(ProLoadAvg1Min).ok());
  // An unlabelled family reads 0 before any Set.
  EXPECT_EQ(collected("sys_host_loadavg1min", {}), 0);
  ProLoadAvg1Min.Set(0.75);
  EXPECT_EQ(collected("sys_host_loadavg1min", {}), 0.75);
}

TEST(GaugesTest, RegistryRefusesASecondFamilyOfTheSameName) {
  ASSERT_TRUE(RegisterGauge(ProCpuIrq).ok());
  auto* first = ProCpuIrq.Family();
  common::Error again = RegisterGauge(ProCpuIrq);
  EXPECT_FALSE(again.ok());
  // The refused call leaves the first family in place.
  EXPECT_EQ(ProCpuIrq.Family(), first);

  static constinit GaugeFamily twin{"cpu_irq", "other help", "cpu"};
  // Same name as ProCpuIrq but different help: still refused.
  EXPECT_FALSE(RegisterGauge(twin).ok());
  EXPECT_FALSE(twin.Registered());
  twin.Set({"cpu0"}, 5);
  EXPECT_EQ(collected("sys_host_cpu_irq", {{"cpu", "cpu0"}}), std::nullopt);
}

TEST(GaugesTest, SettingWhileCollecting) {
  ASSERT_TRUE(RegisterGauge(ProNetInBytes).ok());
  std::vector<std::thread> setters;
  for (int t = 0; t < 4; ++t) {
    setters.emplace_back([t] {
      // i % 8 yields eth0 to eth7, so exactly eight series remain whatever the interleaving.
      for (int i = 0; i < 2000; ++i) ProNetInBytes.Set({"eth" + std::to_string(i % 8)}, t * i);
    });
  }
  // Collections run while the setters are still writing.
  for (int i = 0; i < 50; ++i) MetricsRegistry().Collect();
  for (auto& s : setters) s.join();
  EXPECT_EQ(ProNetInBytes.Family()->Collect().at(0).metric.size(), 8u);
}

}  // namespace
}  // namespace agent::define
