// The process clock and sleeping, replaceable for tests.
//
// Everything that reads the time of day or pauses goes through `GetClock()`,
// so window, ticker and age tests run with a fake clock in milliseconds. The
// default clock is the system's. Setting a clock is for tests and must happen
// before the tasks that use it start; reading it is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace common {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Seconds since the Unix epoch.
  int64_t Unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

Clock& GetClock();
// nullptr restores the system clock. The clock passed must outlive its use.
void SetClockForTest(Clock* c);

inline int64_t UnixNow() { return GetClock().Unix(); }
inline void SleepFor(std::chrono::nanoseconds d) { GetClock().Sleep(d); }

// Monotonic seconds since the process started (for "m=+" of the start stamp).
double SecondsSinceStart();

}  // namespace common
