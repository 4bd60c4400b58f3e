// A process clock for tests (set with common::SetClockForTest).
//
// The clock keeps two readings as the real one does: the time of day (`Now`)
// and the monotonic time (`Monotonic`). `Advance` moves both on, as time
// passing does; `StepWall` and `SetUnix` move only the time of day, as an
// operator or NTP stepping the system clock does. What a sleep does is the
// clock's mode:
//   - kReturn: it returns at once and the time stands still;
//   - kAdvance: it returns at once and moves the time on by its length;
//   - kWait: it blocks until Advance has moved the monotonic time past its
//     end (a step of the time of day never wakes it);
//   - kGate: a sleep of at least the gate length (one minute unless set)
//     blocks until Open, then the time moves on to its end; a shorter one
//     returns at once.
// With RealTime the clock starts at the system's time and both readings run
// on with the real ones (plus what Advance and StepWall added); it is meant
// for kReturn and kGate, since a kWait sleeper is woken only by Advance.
// Every sleep is recorded. All methods are thread-safe; a clock that detached
// tasks sleep on must outlive them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "common/base/clock.h"

namespace agenttest {

class FakeClock : public common::Clock {
 public:
  enum class Mode { kReturn, kAdvance, kWait, kGate };
  struct RealTime {};

  explicit FakeClock(int64_t unixSeconds = 1700000000, Mode mode = Mode::kAdvance)
      : mode_(mode),
        wallBase_(std::chrono::seconds(unixSeconds)),
        monoBase_(std::chrono::hours(1000)) {}
  FakeClock(RealTime, Mode mode)
      : mode_(mode),
        real_(true),
        wallBase_(std::chrono::system_clock::now()),
        monoBase_(std::chrono::steady_clock::now()) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wallLocked();
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard<std::mutex> lock(mu_);
    return monoLocked();
  }

  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    if (d.count() <= 0) return;
    switch (mode_) {
      case Mode::kReturn:
        return;
      case Mode::kAdvance:
        advanced_ += d;
        cv_.notify_all();
        return;
      case Mode::kWait: {
        const auto until = monoLocked() + d;
        auto it = untils_.insert(until);
        cv_.notify_all();
        cv_.wait(lock, [&] { return monoLocked() >= until; });
        untils_.erase(it);
        cv_.notify_all();
        return;
      }
      case Mode::kGate: {
        if (d < gate_) return;
        const auto until = monoLocked() + d;
        const int64_t generation = generation_;
        ++gateWaiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return generation_ != generation; });
        // The time moves on to the end of the sleep (never back, whoever of
        // several sleepers wakes first).
        advanced_ += std::max(std::chrono::nanoseconds(0), until - monoLocked());
        cv_.notify_all();
        return;
      }
    }
  }

  // Time passes: both readings move on by `d`.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    advanced_ += d;
    cv_.notify_all();
  }
  // The time of day is stepped by `d` (back when negative); the monotonic
  // time stays.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wallStep_ += d;
    cv_.notify_all();
  }
  // The time of day is set to this Unix second; the monotonic time stays.
  void SetUnix(int64_t s) {
    std::lock_guard<std::mutex> lock(mu_);
    wallStep_ += std::chrono::system_clock::time_point(std::chrono::seconds(s)) - wallLocked();
    cv_.notify_all();
  }

  // kGate: sleeps this long or longer wait for Open.
  void SetGate(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    gate_ = d;
  }
  // kGate: ends every gated sleep begun so far.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    gateWaiting_ = 0;
    cv_.notify_all();
  }
  // kGate: gated sleeps begun since the last Open.
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return gateWaiting_;
  }

  // The sleeps asked for, in order (only those of at least `atLeast`).
  std::vector<std::chrono::nanoseconds> Sleeps(
      std::chrono::nanoseconds atLeast = std::chrono::nanoseconds::min()) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : sleeps_) {
      if (d >= atLeast) out.push_back(d);
    }
    return out;
  }
  // The sum of all sleeps asked for.
  std::chrono::nanoseconds Slept() {
    std::lock_guard<std::mutex> lock(mu_);
    std::chrono::nanoseconds sum{0};
    for (auto d : sleeps_) sum += d;
    return sum;
  }
  int64_t SleepCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(sleeps_.size());
  }
  void ClearSleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.clear();
  }

  // Waits (without limit) until `n` sleeps have begun in all.
  void WaitForSleeps(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return sleeps_.size() >= n; });
  }
  // kWait: waits (without limit) until `n` threads are asleep on the clock.
  void WaitForSleepers(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return static_cast<int>(untils_.size()) >= n; });
  }
  // kWait: waits (real time, generous) until exactly `n` threads sleep and
  // none of them is due: every thread that the last Advance woke has gone
  // back to sleep or ended.
  bool WaitSettled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<int>(untils_.size()) == n &&
             (untils_.empty() || *untils_.begin() > monoLocked());
    });
  }

 private:
  std::chrono::nanoseconds realElapsed() const {
    if (!real_) return std::chrono::nanoseconds(0);
    return std::chrono::steady_clock::now() - monoBase_;
  }
  std::chrono::system_clock::time_point wallLocked() const {
    return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           realElapsed() + advanced_ + wallStep_);
  }
  std::chrono::steady_clock::time_point monoLocked() const {
    return monoBase_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           realElapsed() + advanced_);
  }

  const Mode mode_;
  const bool real_ = false;
  const std::chrono::system_clock::time_point wallBase_;
  const std::chrono::steady_clock::time_point monoBase_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds advanced_{0};
  std::chrono::nanoseconds wallStep_{0};
  std::chrono::nanoseconds gate_ = std::chrono::minutes(1);
  int64_t generation_ = 0;
  int gateWaiting_ = 0;
  std::multiset<std::chrono::steady_clock::time_point> untils_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace agenttest
