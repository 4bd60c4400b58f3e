/*
 * Chooses the clock that GetClock returns: a test clock stored in an atomic pointer, or else a
 * system clock built once and never destroyed. SetClockForTest stores with release order and
 * GetClock loads with acquire order, so a clock stored before tasks start is fully visible to
 * them. processStart is taken during static initialization and is measured from in
 * SecondsSinceStart.
 */
#include "common/base/clock.h"

#include <atomic>
#include <thread>

namespace common {

namespace {
class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::nanoseconds d) override {
    // A zero or negative duration returns at once, without calling sleep_for.
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::chrono::steady_clock::time_point deadline) override {
    // Waking early from a notify or a spurious wakeup is allowed; the caller checks its condition
    // again.
    cv.wait_until(lock, deadline);
  }
};

SystemClock& systemClock() {
  static SystemClock& c = *new SystemClock;
  return c;
}
std::atomic<Clock*> current{nullptr};
const auto processStart = std::chrono::steady_clock::now();
}  // namespace

void Clock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable&,
                      std::chrono::steady_clock::time_point deadline) {
  // If the deadline has already passed, d is not positive, and a clock whose Sleep skips such
  // durations returns at once.
  const auto d = deadline - Monotonic();
  lock.unlock();
  Sleep(d);
  lock.lock();
}

Clock& GetClock() {
  Clock* c = current.load(std::memory_order_acquire);
  return c ? *c : systemClock();
}

void SetClockForTest(Clock* c) { current.store(c, std::memory_order_release); }

double SecondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
}

}  // namespace common
