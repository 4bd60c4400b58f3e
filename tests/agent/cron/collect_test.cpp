/*
 * Tests collectOnce, which runs each collector and stamps every returned value before handing it
 * on. Each value gets the current `Ip` as endpoint, the tick in whole seconds, the given frequency
 * and the gauge type. Values are handed over through a batch callback when one is given, and
 * otherwise one at a time. The tests also cover the latency counters, the Collect guard when
 * transfer is disabled, and the sampler pause helpers that write their defaults back into config.
 * BuiltInProcesNum, LastUploadTime and the latency atomics are process-wide, so tests compare
 * differences or set a known value first.
 */
#include "agent/cron/collect.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/config/config.h"
#include "agent/funcs/metric_value.h"
#include "common/base/clock.h"
#include "quillon/log/log.h"
#include "testing/log_capture.h"

namespace agent::cron {
namespace {

namespace cfg = agent::config;
namespace log = quillon::log;

using agenttest::LogCapture;

// The lambda copies `out` and returns it on every call. std::nullopt stands for a collector that
// produced no list at all, as opposed to an empty one.
funcs::Collector fixed(std::string name, std::optional<funcs::MetricList> out) {
  return {std::move(name), [out] { return out; }};
}

// The tick is 1700000000 s + 250 ms, and every value carries timestamp 1700000000, so the fraction
// is dropped. The nil list is logged as an error and the empty one as info. Only the three real
// values are handed over, and BuiltInProcesNum rises by exactly that count.
TEST(Collect, StampsEveryValueOfARunAlike) {
  cfg::Write([](cfg::GlobalConfig& c) { c.Ip = "10.1.2.3"; });
  LogCapture logs;
  std::vector<funcs::Collector> fns = {
      fixed("agent/funcs.A", funcs::MetricList{funcs::GaugeValue("sys.host.a", 1.25),
                                               funcs::GaugeValue("sys.host.b", 2)}),
      fixed("agent/funcs.Nil", std::nullopt),
      fixed("agent/funcs.Empty", funcs::MetricList{}),
      fixed("agent/funcs.C", funcs::MetricList{funcs::GaugeValue("sys.host.c", 3, {"k=v"})}),
  };
  std::vector<funcs::MetricValue> got;
  // The counter is not reset between tests, so only the increase over `before` is checked.
  int64_t before = BuiltInProcesNum.load();
  auto tick = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
              std::chrono::milliseconds(250);
  collectOnce(10, fns, tick, [&](funcs::MetricValue v) { got.push_back(std::move(v)); });

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].metric(), "sys.host.a");
  EXPECT_EQ(got[2].tags(), "k=v");
  for (auto& v : got) {
    EXPECT_EQ(v.endpoint(), "10.1.2.3");
    EXPECT_EQ(v.timestamp(), 1700000000);
    EXPECT_EQ(v.frequency(), 10);
    EXPECT_EQ(v.metrictype(), "gauge");
  }
  EXPECT_EQ(BuiltInProcesNum.load() - before, 3);
  EXPECT_EQ(logs.Count(log::kError, "[cron][collect] items is nil, func name: agent/funcs.Nil"), 1);
  EXPECT_EQ(
      logs.Count(log::kInfo, "[cron][collect] items length is 0, func name: agent/funcs.Empty"), 1);
  EXPECT_GT(LastUploadTime.load(), 0);
}

// `room` allows 2 values in the first batch. The second batch takes 0, so v2 is handed over alone
// through `put`, which also changes `Ip`. The third batch takes the remaining v3. The endpoint for
// v3 is the new address, so the address is read again before each hand-over, not once per run.
TEST(Collect, ValuesThatFitGoInOneStepAndTheRestOneByOne) {
  cfg::Write([](cfg::GlobalConfig& c) { c.Ip = "10.1.2.3"; });
  funcs::MetricList four;
  for (int i = 0; i < 4; ++i) {
    four.push_back(funcs::GaugeValue("sys.host.v" + std::to_string(i), i));
  }
  // Each hand-over as "metric how endpoint".
  std::vector<std::string> got;
  auto note = [&](const funcs::MetricValue& v, const char* how) {
    EXPECT_EQ(v.timestamp(), 1700000000);
    EXPECT_EQ(v.frequency(), 10);
    got.push_back(v.metric() + " " + how + " " + v.endpoint());
  };
  std::vector<size_t> room = {2, 0, 5};  // what each step lets in
  size_t step = 0;
  // putSome returns how many values from `from` on it accepted. room.at throws on a fourth call,
  // so a run that asked for more batches would fail.
  auto putSome = [&](std::vector<funcs::MetricValue>& vs, size_t from) {
    size_t n = std::min(room.at(step++), vs.size() - from);
    for (size_t i = from; i < from + n; ++i) note(vs[i], "some");
    return n;
  };
  auto put = [&](funcs::MetricValue v) {
    note(v, "one");
    // A reload while this value waited for room: the values after it get
    // the new address.
    cfg::Write([](cfg::GlobalConfig& c) { c.Ip = "10.9.9.9"; });
  };
  collectOnce(10, {fixed("agent/funcs.A", four)},
              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), put,
              putSome);
  EXPECT_EQ(got,
            (std::vector<std::string>{"sys.host.v0 some 10.1.2.3", "sys.host.v1 some 10.1.2.3",
                                      "sys.host.v2 one 10.1.2.3", "sys.host.v3 some 10.9.9.9"}));
}

// When nothing is handed over, LastUploadTime keeps the 42 set here, so it moves only when values
// are sent.
TEST(Collect, EmptyRunsLeaveTheUploadTimeAlone) {
  LastUploadTime.store(42);
  int calls = 0;
  collectOnce(5, {fixed("agent/funcs.Empty", funcs::MetricList{})},
              std::chrono::system_clock::now(), [&](funcs::MetricValue) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(LastUploadTime.load(), 42);
}

// The argument is a monotonic start time in nanoseconds, and the current latency is in
// milliseconds. A start 5000000000 ns ago gives at least 5000. A start of now drops the current
// value below that, while the maximum keeps 5000 or more.
TEST(Collect, LatencyKeepsTheLargest) {
  BuiltInMaxLatency.store(0);
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 common::MonotonicNow().time_since_epoch())
                 .count();
  updateBuildInLatency(now - 5000000000);  // 5 s ago
  EXPECT_GE(BuiltInCurrentLatency.load(), 5000);
  updateBuildInLatency(now);
  EXPECT_LT(BuiltInCurrentLatency.load(), 5000);
  EXPECT_GE(BuiltInMaxLatency.load(), 5000);
}

// With transfer disabled, Collect logs one warning and starts no collection, so the process count
// is unchanged.
TEST(Collect, DisabledTransferWarnsOnceAndStartsNothing) {
  cfg::Write([](cfg::GlobalConfig& c) { c.Transfer.Enabled = false; });
  LogCapture logs;
  int64_t before = BuiltInProcesNum.load();
  Collect();
  EXPECT_EQ(logs.Count(log::kWarn, "[cron][Collect] transfer is disable"), 1);
  EXPECT_EQ(BuiltInProcesNum.load(), before);
}

// An unset Net interval of 0 pauses 60 s and stores 60; a positive value is used as it is.
TEST(DataHistory, NetPauseWritesBackItsDefault) {
  cfg::Write([](cfg::GlobalConfig& c) { c.Interval.Net = 0; });
  EXPECT_EQ(netSamplerPause(), 60);
  EXPECT_EQ(cfg::Read([](const cfg::GlobalConfig& c) { return c.Interval.Net; }), 60);
  cfg::Write([](cfg::GlobalConfig& c) { c.Interval.Net = 7; });
  EXPECT_EQ(netSamplerPause(), 7);
}

// The agent pause is `Interval.Agent`, or 10 when that is 0 or less, and the 10 is stored back.
// The process pause is `Transfer.Interval` / 2 in integers, but never below 1. A transfer interval
// of 0 or less becomes 60, giving 30. For example, 7 / 2 = 3, and 1 / 2 = 0 is raised to 1.
TEST(DataHistory, ProcessSamplerPausesWriteBackTheirDefaults) {
  struct Case {
    int64_t agent, transfer;
    int64_t wantAgentPause, wantAgent, wantProcessPause, wantTransfer;
  } cases[] = {
      {0, 0, 10, 10, 30, 60},  // both written back
      {-3, 1, 10, 10, 1, 1},   // an interval of 1 still pauses 1 s
      {5, 7, 5, 5, 3, 7},      // half, the remainder dropped
      {1, 2, 1, 1, 1, 2},
  };
  for (const auto& c : cases) {
    cfg::Write([&](cfg::GlobalConfig& g) {
      g.Interval.Agent = c.agent;
      g.Transfer.Interval = c.transfer;
    });
    EXPECT_EQ(agentSamplerPause(), c.wantAgentPause) << c.agent;
    EXPECT_EQ(processSamplerPause(), c.wantProcessPause) << c.transfer;
    auto [agent, transfer] = cfg::Read([](const cfg::GlobalConfig& g) {
      return std::pair{g.Interval.Agent, g.Transfer.Interval};
    });
    EXPECT_EQ(agent, c.wantAgent);
    EXPECT_EQ(transfer, c.wantTransfer);
  }
}

}  // namespace
}  // namespace agent::cron
