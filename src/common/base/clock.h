// The process clock and sleeping, replaceable for tests.
//
// Everything that reads the time or pauses goes through `GetClock()`, so
// window, ticker and age tests run with a fake clock in milliseconds. The
// default clock is the system's. Setting a clock is for tests and must happen
// before the tasks that use it start; reading it is thread-safe.
//
// Two readings: `Now()` is the time of day, which an operator or NTP may step
// back or forward; it gives the Unix seconds written into values, file names
// and log lines. `Monotonic()` never steps; periods, deadlines and the time
// elapsed between two samples are measured on it, so a clock step neither
// stalls a periodic task nor bends a rate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
  // Pauses for `d` (a relative wait: a step of the time of day does not
  // shorten or lengthen it).
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Pauses until `deadline` of the monotonic reading with `lock` released,
  // or until `cv` is notified where the clock can tell (the system clock
  // can; this default sleeps through Sleep and cannot); returns with `lock`
  // held again, possibly early: the caller looks again at what it waits for.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::chrono::steady_clock::time_point deadline);
  // Seconds since the Unix epoch.
  int64_t Unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

Clock& GetClock();
// nullptr restores the system clock. The clock passed must outlive its use.
void SetClockForTest(Clock* c);

inline int64_t UnixNow() { return GetClock().Unix(); }
inline std::chrono::steady_clock::time_point MonotonicNow() { return GetClock().Monotonic(); }
inline void SleepFor(std::chrono::nanoseconds d) { GetClock().Sleep(d); }

// Monotonic seconds since the process started (for "m=+" of the start stamp).
double SecondsSinceStart();

}  // namespace common
