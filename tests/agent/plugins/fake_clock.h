// A process clock for the scheduling tests whose time moves only when the
// test advances it; sleepers wait until their time has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/base/clock.h"

namespace pluginstest {

class ManualClock : public common::Clock {
 public:
  explicit ManualClock(int64_t unixSeconds)
      : now_(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    ++sleepCalls_;
    cv_.notify_all();
    if (d.count() <= 0) return;
    auto until = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    auto it = untils_.insert(until);
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= until; });
    untils_.erase(it);
    cv_.notify_all();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    cv_.notify_all();
  }
  // Waits (real time, generous) until exactly `n` threads sleep and none of
  // them is due: every thread that the last Advance woke has gone back to
  // sleep or ended.
  bool WaitSettled(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<int>(untils_.size()) == n && (untils_.empty() || *untils_.begin() > now_);
    });
  }
  int64_t SleepCalls() {
    std::lock_guard lock(mu_);
    return sleepCalls_;
  }
  int64_t UnixAt() { return Unix(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;
  std::multiset<std::chrono::system_clock::time_point> untils_;
  int64_t sleepCalls_ = 0;
};

}  // namespace pluginstest
