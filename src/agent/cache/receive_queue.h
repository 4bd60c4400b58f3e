// The receive queue: a bounded first-in first-out queue of metric values
// between the collector tasks and the batcher's consumer.
//
// `Put` waits while the queue is full. When the consumer takes a value from
// a full queue while producers wait, the longest-waiting producer's value
// enters the queue in the same step, so right after such a take the queue is
// still full; `Take` reports how many values the queue holds right after it,
// which is how the consumer sees that the queue stays full. A capacity of 0
// is a queue without room: a producer waits until the consumer takes its
// value straight from its hand, and the queue always holds 0 values.
//
// Thread-safety: any number of producers; one consumer at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "tessal3/tessal3.pb.h"

namespace agent::cache {

class ReceiveQueue {
 public:
  using MetricValue = tessal3::TransferRequest::MetricValue;

  explicit ReceiveQueue(size_t capacity) : cap_(capacity) {}
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Puts the value at the tail, waiting while the queue is full.
  void Put(MetricValue v);

  // Takes the value at the head, waiting while there is none. `*left` is
  // the number of values the queue holds right after the take.
  MetricValue Take(size_t* left);

  // Values held now (waiting producers' values not counted).
  size_t Len();
  // Producers waiting to put.
  size_t Waiting();
  size_t Cap() const { return cap_; }

 private:
  struct Waiter {
    explicit Waiter(MetricValue* v) : value(v) {}
    MetricValue* value;
    bool done = false;
    std::condition_variable cv;
  };

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  bool consumerWaiting_ = false;
  std::deque<MetricValue> items_;
  std::deque<Waiter*> waiters_;
};

}  // namespace agent::cache
