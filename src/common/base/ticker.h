// A fixed-rate ticker for periodic tasks.
//
// Ticks fall on start + k * period, measured on the monotonic reading of the
// process clock (common/base/clock.h): a step of the time of day neither
// holds a tick back nor lets ticks burst. A run that overruns does not shift
// the phase: at most one tick is pending (the next Wait returns at once) and
// the ticks missed meanwhile are dropped. Sleeping goes through the process
// clock, so tests with a fake clock run at once. One ticker belongs to one
// task; it is not shared between threads.
#pragma once

#include <chrono>

#include "common/base/clock.h"

namespace common {

class Ticker {
 public:
  // The first tick comes one period after construction, or at once when
  // `immediate` is true.
  explicit Ticker(std::chrono::nanoseconds period, bool immediate = false);

  // Blocks until the next tick.
  void Wait();

 private:
  std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace common
