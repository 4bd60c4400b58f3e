#include "common/base/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace common {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { SetClockForTest(&clock_); }
  void TearDown() override { SetClockForTest(nullptr); }
  nanoseconds elapsed() { return clock_.Monotonic() - start_; }

  agenttest::FakeClock clock_{1700000000};
  const std::chrono::steady_clock::time_point start_ = clock_.Monotonic();
  TimerQueue q_{"timer", /*thread=*/false};
};

TEST_F(TimerQueueTest, PeriodicEntriesKeepTheirPhaseAndALateRunDropsTheMissedTicks) {
  // A row of 10 s whose second run lasts two and a half periods, beside a
  // once-a-second job: the row's pending tick runs at once after it, the
  // ticks of 20 s and 30 s are dropped, and both keep their phase; a step of
  // the time of day changes nothing.
  std::vector<nanoseconds> row, second;
  q_.Every(10s, start_ + 10s, [&] {
    row.push_back(elapsed());
    if (row.size() == 1) clock_.Advance(25s);
  });
  q_.Every(1s, start_ + 7s, [&] { second.push_back(elapsed()); });
  clock_.StepWall(-1h);
  while (elapsed() < 41s) q_.RunOnce();
  EXPECT_EQ(row, (std::vector<nanoseconds>{10s, 35s, 40s}));
  // The once-a-second job's tick of 10 s came after the long run began: it
  // runs late at 35 s, its ticks of 11 s to 34 s are dropped, and 36 s
  // follows.
  EXPECT_EQ(second, (std::vector<nanoseconds>{7s, 8s, 9s, 35s, 36s, 37s, 38s, 39s, 40s}));
}

TEST_F(TimerQueueTest, EntriesDueCloseTogetherShareOneWakeUpAndNoneRunsEarly) {
  struct Ran {
    const char* what;
    nanoseconds at;
  };
  std::vector<Ran> ran;
  auto job = [&](const char* what) { return [&, what] { ran.push_back({what, elapsed()}); }; };
  q_.Every(1s, start_ + 1s, job("second"));
  q_.At(start_ + 1s + 20ms, job("row"));
  q_.At(start_ + 1s + TimerQueue::kCoalesce + 30ms, job("apart"));
  for (int i = 0; i < 3; ++i) q_.RunOnce();
  ASSERT_EQ(ran.size(), 3u);
  // One wake-up at the later of the two close ones, another for the third.
  EXPECT_EQ(ran[0].at, 1s + 20ms);
  EXPECT_EQ(ran[1].at, 1s + 20ms);
  EXPECT_STREQ(ran[2].what, "apart");
  EXPECT_EQ(ran[2].at, 1s + TimerQueue::kCoalesce + 30ms);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{1s + 20ms, TimerQueue::kCoalesce + 10ms,
                                                       2s - (1s + TimerQueue::kCoalesce + 30ms)}));
}

TEST_F(TimerQueueTest, ARearmedEntryPausesAfterTheEndOfEachRunAndCancelledOnesNeverRun) {
  // The shape of a sampler whose pause follows each pass: a pass of 2 s,
  // then 3 s of pause.
  std::vector<nanoseconds> passes;
  q_.Rearmed(start_, 3s, [&] {
    passes.push_back(elapsed());
    clock_.Advance(2s);
  });
  int cancelled = 0;
  TimerQueue::Id id = q_.Every(1s, start_ + 1s, [&] { ++cancelled; });
  q_.Cancel(id);
  for (int i = 0; i < 3; ++i) q_.RunOnce();
  EXPECT_EQ(passes, (std::vector<nanoseconds>{0s, 5s, 10s}));
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<nanoseconds>{3s, 3s, 3s}));
}

TEST(TimerQueueThread, AnEntryAddedBeforeTheOneAwaitedWakesTheQueue) {
  // On the system clock: the queue waits for an entry an hour away, and one
  // added for now runs at once all the same.
  TimerQueue& q = *new TimerQueue("timer-test");  // its thread runs on
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  q.At(MonotonicNow() + 1h, [] {});
  q.At(MonotonicNow(), [&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return ran; }));
}

TEST(TickWorker, ATickDuringARunWaitsAndFurtherOnesAreDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0, running = 0, most = 0;
  auto* w = new TickWorker("worker-test", [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++started;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --running;
  });
  w->Tick();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  EXPECT_TRUE(w->Busy());
  for (int i = 0; i < 5; ++i) w->Tick();  // during the run: one waits
  {
    std::unique_lock<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return started == 2; });  // the waiting one, at once
  }
  for (int i = 0; i < 200 && w->Busy(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w->Busy());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(most, 1);  // never beside itself
}

}  // namespace
}  // namespace common
