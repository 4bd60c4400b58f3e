// The kernel-log collector over the store and the process-wide rule cache.
#include "agent/funcs/kernel_log_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/define/gauges.h"
#include "agent/funcs/host_metrics.h"
#include "agent/toolkits/sys/klog/match_store.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "tessal3/tessal3.pb.h"
#include "testing/fresh_run.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using fixture::Gauge;
using fixture::Values;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

void setRules(std::vector<std::pair<std::string, std::string>> rules) {
  tessal3::KernelLogConfResponse rsp;
  for (auto& [name, shortName] : rules) {
    auto* r = rsp.add_klogconfs();
    r->set_name(name);
    r->set_shortname(shortName);
  }
  (void)config::KlogConfPointer().UpdateKlogConfCache(rsp);  // count not needed
}

size_t storeSize() {
  auto& s = sys::KernelLogCollector();
  std::shared_lock lock(s.Mu);
  return s.Items.size();
}

// In a fresh run: the process-wide cache cannot be emptied once it holds
// rules.
TEST(KernelLog, WithoutRulesThereIsNothingToReport) {
  agenttest::ExpectPassesInFreshRun([] {
    sys::KernelLogCollector().appendData("disk error");
    EXPECT_FALSE(KernelLog().has_value());
    EXPECT_EQ(storeSize(), 0u);
  });
}

TEST(KernelLog, OneValuePerMatchedLineAndAZeroPerRuleWithout) {
  fixture::Register({&define::ProKernelLogWarn});
  setRules({{"disk error", "disk"}, {"oom-kill", "oom"}, {"disk error", "disk2"}});
  auto& store = sys::KernelLogCollector();
  store.appendData("disk error");
  store.appendData("gone rule");  // a rule no longer in the list
  store.appendData("disk error");

  auto got = KernelLog();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 5u);
  EXPECT_THAT(Values(*got, "type=disk"),
              ElementsAre(Pair("sys.host.kernel.log", 1), Pair("sys.host.kernel.log", 1)));
  EXPECT_THAT(Values(*got, "type=oom"), ElementsAre(Pair("sys.host.kernel.log", 0)));
  // Two rules with the same pattern both report every line of it.
  EXPECT_THAT(Values(*got, "type=disk2"),
              ElementsAre(Pair("sys.host.kernel.log", 1), Pair("sys.host.kernel.log", 1)));
  EXPECT_EQ((*got)[0].metrictype(), "gauge");
  EXPECT_EQ(Gauge(define::ProKernelLogWarn, {"disk"}), 1);
  EXPECT_EQ(Gauge(define::ProKernelLogWarn, {"oom"}), 0);
  EXPECT_EQ(storeSize(), 0u);

  // Nothing new: a zero for every rule.
  auto next = KernelLog();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->size(), 3u);
  for (const auto& v : *next) EXPECT_EQ(v.value(), 0);
  EXPECT_EQ(Gauge(define::ProKernelLogWarn, {"disk"}), 0);
}

TEST(KernelLog, AStormIsBoundedAndDropsAreWarnedOncePerPeriod) {
  setRules({{"storm", "storm"}});
  auto& store = sys::KernelLogCollector();
  LogCapture logs;
  const uint64_t dropped = store.Dropped();
  for (size_t i = 0; i < sys::kernelLogAlarm::kMaxItems + 5; ++i) store.appendData("storm");
  EXPECT_EQ(storeSize(), sys::kernelLogAlarm::kMaxItems);
  EXPECT_EQ(store.Dropped() - dropped, 5u);
  EXPECT_THAT(logs.Texts(quillon::log::kWarn), ElementsAre(HasSubstr("[sys][appendData]")));

  auto got = KernelLog();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), sys::kernelLogAlarm::kMaxItems);
  for (size_t i = 0; i < sys::kernelLogAlarm::kMaxItems + 1; ++i) store.appendData("storm");
  EXPECT_EQ(logs.Texts(quillon::log::kWarn).size(), 2u);
  (void)KernelLog();  // empties the store for the tests after this one
}

}  // namespace
}  // namespace agent::funcs
