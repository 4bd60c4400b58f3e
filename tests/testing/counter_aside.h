// A process-wide counter at 0 for a test that reads it whole: what earlier
// tests of the process added is put aside for the object's life and added
// back after (the test's own additions stay). Used by the test's thread; the
// counter must not be moved by other tasks meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

namespace agenttest {

class CounterAside {
 public:
  explicit CounterAside(std::atomic<int64_t>& counter)
      : counter_(counter), saved_(counter.exchange(0)) {}
  ~CounterAside() { counter_ += saved_; }
  CounterAside(const CounterAside&) = delete;
  CounterAside& operator=(const CounterAside&) = delete;

 private:
  std::atomic<int64_t>& counter_;
  int64_t saved_;
};

}  // namespace agenttest
