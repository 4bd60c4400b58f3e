#include "common/base/ticker.h"

namespace common {

Ticker::Ticker(std::chrono::nanoseconds period, bool immediate)
    : period_(period.count() > 0 ? period : std::chrono::seconds(1)) {
  next_ = GetClock().Monotonic();
  if (!immediate) next_ += period_;
}

void Ticker::Wait() {
  Clock& clock = GetClock();
  auto now = clock.Monotonic();
  if (now >= next_) {
    // Late (or exactly on time): this is the one pending tick. Move the
    // phase past now so that missed ticks are dropped.
    auto behind = now - next_;
    next_ += period_ * (behind / period_ + 1);
    return;
  }
  clock.Sleep(next_ - now);
  next_ += period_;
}

}  // namespace common
