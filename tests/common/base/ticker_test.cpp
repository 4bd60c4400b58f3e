#include "common/base/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/fake_clock.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class TickerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTest(&clock_); }
  void TearDown() override { SetClockForTest(nullptr); }
  // Monotonic time since the test began.
  nanoseconds elapsed() { return clock_.Monotonic() - start_; }

  agenttest::FakeClock clock_{1700000000};
  const std::chrono::steady_clock::time_point start_ = clock_.Monotonic();
};

TEST_F(TickerTest, StepOfTheTimeOfDayKeepsTheRate) {
  // The shapes of the periodic tasks: the liveness line ticks each second
  // from the start, a collector row and the name refresh each period after
  // it. The system clock is stepped by an hour after the third tick.
  struct Case {
    const char* task;
    nanoseconds period;
    bool immediate;
    nanoseconds step;
  };
  const Case cases[] = {
      {"liveness line, back", 1s, true, -1h},   {"liveness line, forward", 1s, true, 1h},
      {"collector row, back", 10s, false, -1h}, {"collector row, forward", 10s, false, 1h},
      {"name refresh, back", 300s, false, -1h}, {"name refresh, forward", 300s, false, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    clock_.ClearSleeps();
    Ticker ticker(c.period, c.immediate);
    const nanoseconds begin = elapsed();
    std::vector<nanoseconds> ticks, want;
    for (int i = 0; i < 6; ++i) {
      if (i == 3) clock_.StepWall(c.step);
      ticker.Wait();
      ticks.push_back(elapsed() - begin);
      want.push_back(c.period * (c.immediate ? i : i + 1));
    }
    EXPECT_EQ(ticks, want);
    for (nanoseconds d : clock_.Sleeps()) EXPECT_EQ(d, c.period);
  }
}

TEST_F(TickerTest, ALateRunGetsOnePendingTickAndThePhaseStays) {
  Ticker ticker(10s);
  ticker.Wait();
  EXPECT_EQ(elapsed(), 10s);
  clock_.Advance(25s);  // the run lasts two and a half periods
  ticker.Wait();        // the one pending tick: at once
  EXPECT_EQ(elapsed(), 35s);
  ticker.Wait();  // the ticks of 20 s and 30 s are dropped; the next is at 40 s
  EXPECT_EQ(elapsed(), 40s);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{10s, 5s}));
}

}  // namespace
}  // namespace common
