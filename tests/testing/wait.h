// Waiting for a condition that another task or process brings about, up to a
// deadline, in place of a fixed sleep: the wait ends as soon as the condition
// holds, and a machine slower than the test's author's only makes it longer.
// The deadline is generous; it tells "late" from "never".
#pragma once

#include <chrono>
#include <thread>

namespace agenttest {

// Looks at `pred` every `step` until it holds (true) or `timeout` has passed
// (false, after a last look).
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(60),
               std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace agenttest
