// The plug-in tables and tasks on a clock that moves only when the test says
// so; a tick records its run instead of running a script.
#include "agent/plugins/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "agent/grpc/rpc_test_env.h"
#include "agent/plugins/plugins.h"
#include "agent/plugins/run.h"
#include "common/base/random.h"
#include "testing/fake_clock.h"

namespace agent::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int64_t kT0 = 1700000000;

tessal3::MonitorItem item(int64_t id, const std::string& script, int64_t freq, int64_t mtime) {
  tessal3::MonitorItem m;
  m.set_id(id);
  m.set_scriptname(script);
  m.set_scriptmd5("d41d8cd98f00b204e9800998ecf8427e");
  m.set_metricname("plugin.metric");
  m.set_frequency(freq);
  m.set_modifytime(mtime);
  return m;
}

struct TickRun {
  std::string script;
  int64_t frequency;
  int64_t at;  // Unix second on the test clock
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::SetClockForTest(&clock);
    common::SetRandIntForTest([this](int64_t n) {
      std::lock_guard l(mu);
      ranges.push_back(n);
      return offset < n ? offset : n - 1;
    });
    SetRunForTest([this](const tessal3::MonitorItem& p) {
      std::function<void()> hook;
      {
        std::lock_guard l(mu);
        runs.push_back({p.scriptname(), p.frequency(), clock.Unix()});
        hook = std::move(onRun);
        onRun = nullptr;
      }
      if (hook) hook();
    });
  }
  void TearDown() override {
    ClearAllPlugins();
    // Every task sees its Quit at its next wake-up.
    for (int i = 0; i < 50 && RunningPluginTasks() > 0; ++i) {
      clock.Advance(1s);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(RunningPluginTasks(), 0);
    SetRunForTest(nullptr);
    common::SetRandIntForTest(nullptr);
    common::SetClockForTest(nullptr);
  }

  // Advances by whole seconds, one second at a time, and waits until the
  // `tasks` running tasks are asleep again after each step.
  void advance(int seconds, int tasks) {
    for (int i = 0; i < seconds; ++i) {
      clock.Advance(1s);
      ASSERT_TRUE(clock.WaitSettled(tasks)) << "second " << i;
    }
  }
  // A task that left its last sleep still has to end.
  static bool waitTasks(int64_t n) {
    for (int i = 0; i < 3000 && RunningPluginTasks() != n; ++i) std::this_thread::sleep_for(10ms);
    return RunningPluginTasks() == n;
  }
  std::vector<TickRun> runsNow() {
    std::lock_guard l(mu);
    return runs;
  }
  std::vector<int64_t> rangesNow() {
    std::lock_guard l(mu);
    return ranges;
  }
  std::vector<int64_t> runTimes(const std::string& script) {
    std::vector<int64_t> out;
    for (const TickRun& r : runsNow()) {
      if (r.script == script) out.push_back(r.at - kT0);
    }
    return out;
  }

  agenttest::FakeClock clock{kT0, agenttest::FakeClock::Mode::kWait};
  rpctest::LogCapture logs;
  std::mutex mu;
  int64_t offset = 3;
  std::vector<int64_t> ranges;
  std::vector<TickRun> runs;
  std::function<void()> onRun;
};

TEST_F(SchedulerTest, FirstRunComesOnePeriodAfterTheOffsetThenAtAFixedRate) {
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "a.sh", 10, 100)}};
  DelNoUsePlugins(defs);
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(1));  // in its offset sleep
  EXPECT_THAT(rangesNow(), ElementsAre(10));
  EXPECT_THAT(logs.Matching("[plugins][Schedule]"),
              ElementsAre("[plugins][Schedule] srcipt: a.sh , offset:3 second\n"));

  advance(3 + 9, 1);
  EXPECT_TRUE(runTimes("a.sh").empty());
  advance(1, 1);
  EXPECT_THAT(runTimes("a.sh"), ElementsAre(13));
  advance(20, 1);
  EXPECT_THAT(runTimes("a.sh"), ElementsAre(13, 23, 33));
}

TEST_F(SchedulerTest, ALongRunIsFollowedAtOnceAndMissedTicksAreDropped) {
  offset = 0;
  {
    std::lock_guard l(mu);
    onRun = [this] { clock.Advance(25s); };  // the first run lasts 2.5 periods
  }
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "slow.sh", 10, 1)}};
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(1));
  advance(10, 1);
  // Run at 10 ends at 35: the pending tick gives a run at once, the phase
  // stays on multiples of 10.
  EXPECT_THAT(runTimes("slow.sh"), ElementsAre(10, 35));
  advance(5, 1);
  EXPECT_THAT(runTimes("slow.sh"), ElementsAre(10, 35, 40));
}

TEST_F(SchedulerTest, StepOfTheTimeOfDayKeepsTheRate) {
  offset = 0;
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "steady.sh", 10, 1)}};
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(1));
  advance(10, 1);
  ASSERT_EQ(runsNow().size(), 1u);
  // The system clock is stepped back, then forward, by an hour: the plug-in
  // neither waits the hour out nor runs in a burst, one run per period.
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    const size_t before = runsNow().size();
    clock.StepWall(step);
    advance(9, 1);
    EXPECT_EQ(runsNow().size(), before);
    advance(1, 1);
    EXPECT_EQ(runsNow().size(), before + 1);
  }
}

TEST_F(SchedulerTest, FrequencyZeroIsStoredAsSixtyAndANegativeOneRunsEverySixty) {
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "zero.sh", 0, 1)},
                                               {2, item(2, "neg.sh", -5, 1)}};
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(2));
  EXPECT_THAT(rangesNow(), ElementsAre(60, 60));
  EXPECT_THAT(logs.Matching("is negative"),
              ElementsAre(HasSubstr("script:neg.sh frequency -5 is negative")));
  advance(63, 2);
  auto all = runsNow();
  ASSERT_EQ(all.size(), 2u);
  for (const TickRun& r : all) {
    EXPECT_EQ(r.at - kT0, 63);
    EXPECT_EQ(r.frequency, r.script == "zero.sh" ? 60 : -5) << r.script;
  }
}

TEST_F(SchedulerTest, ReconciliationReplacesOnlyPluginsWithANewModifyTime) {
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "a.sh", 10, 100)},
                                               {2, item(2, "b.sh", 10, 200)}};
  DelNoUsePlugins(defs);
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(2));
  EXPECT_EQ(RunningPluginTasks(), 2);

  // Unchanged, and the same ModifyTime with another ScriptName: left alone.
  defs[2].set_scriptname("renamed.sh");
  DelNoUsePlugins(defs);
  AddNewPlugins(defs);
  EXPECT_EQ(rangesNow().size(), 2u);
  EXPECT_EQ(RunningPluginTasks(), 2);

  // A new ModifyTime for 1: a new task with a new offset.
  defs[1].set_modifytime(101);
  defs[1].set_scriptname("a2.sh");
  DelNoUsePlugins(defs);
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(3));
  EXPECT_EQ(rangesNow().size(), 3u);
  // The old task of 1 ends at its first wait after its offset sleep.
  advance(2, 3);
  advance(1, 2);
  EXPECT_TRUE(waitTasks(2));
  advance(10, 2);
  EXPECT_TRUE(runTimes("a.sh").empty());
  EXPECT_THAT(runTimes("b.sh"), ElementsAre(13));
  EXPECT_TRUE(runTimes("renamed.sh").empty());
  EXPECT_THAT(runTimes("a2.sh"), ElementsAre(13));

  // Dropped from the list: stopped.
  defs.erase(2);
  DelNoUsePlugins(defs);
  AddNewPlugins(defs);
  advance(10, 1);
  EXPECT_TRUE(waitTasks(1));
  EXPECT_THAT(runTimes("b.sh"), ElementsAre(13));
  EXPECT_THAT(runTimes("a2.sh"), ElementsAre(13, 23));
}

TEST_F(SchedulerTest, ClearAllPluginsEndsEveryTaskAndTheStatisticsStay) {
  std::map<int64_t, tessal3::MonitorItem> defs{{1, item(1, "shared.sh", 10, 1)},
                                               {2, item(2, "shared.sh", 10, 1)},
                                               {3, item(3, "other.sh", 10, 1)}};
  AddNewPlugins(defs);
  ASSERT_TRUE(clock.WaitSettled(3));

  // Two Ids with one ScriptName share their entries.
  int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic().time_since_epoch())
          .count();
  updateLatency(nowNs - 50'000'000, defs[1]);
  updateLatency(nowNs - 7'900'000, defs[2]);
  updateFailedNum(defs[1]);
  updateFailedNum(defs[2]);
  updateLatency(nowNs - 1'000'000, defs[3]);
  auto latency = GetCurrentLatencyMap();
  auto max = GetMaxLantencyMap();
  auto failed = GetFailedNumMap();

  ClearAllPlugins();
  // A stop during the offset sleep is seen at the first wait after it.
  advance(2, 3);
  advance(1, 0);
  EXPECT_TRUE(waitTasks(0));
  advance(20, 0);
  EXPECT_TRUE(runsNow().empty());

  EXPECT_EQ(latency["shared.sh"], 7);
  EXPECT_EQ(max["shared.sh"], 50);
  EXPECT_EQ(failed["shared.sh"], 2);
  EXPECT_EQ(failed.count("other.sh"), 0u);
  EXPECT_EQ(GetCurrentLatencyMap(), latency);
  EXPECT_EQ(GetMaxLantencyMap(), max);
  EXPECT_EQ(GetFailedNumMap(), failed);
  EXPECT_THAT(logs.Matching("[scheduler][updateLatency]"),
              ElementsAre("[scheduler][updateLatency] run plugin:shared.sh, latency time:50\n",
                          "[scheduler][updateLatency] run plugin:shared.sh, latency time:7\n",
                          "[scheduler][updateLatency] run plugin:other.sh, latency time:1\n"));

  // A copy is not changed by later runs.
  updateFailedNum(defs[3]);
  EXPECT_EQ(failed.count("other.sh"), 0u);
  EXPECT_EQ(GetFailedNumMap()["other.sh"], 1);
}

}  // namespace
}  // namespace agent::plugins
