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
#include <vector>

#include "common/base/thread_annotations.h"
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

  // Moves values from `vs` starting at `from`, in order, to the tail for as
  // long as they enter without waiting, all in one step (one wake-up of the
  // consumer); returns how many entered. The rest stay in `vs` untouched.
  size_t PutSome(std::vector<MetricValue>& vs, size_t from);

  // Takes the value at the head, waiting while there is none. `*left` is
  // the number of values the queue holds right after the take.
  MetricValue Take(size_t* left);

  // Takes up to `max` values (at least one, waiting while there is none)
  // one after the other in one step, appending each to `out` and the number
  // of values the queue held right after its take to `lefts`.
  void TakeUpTo(size_t max, std::vector<MetricValue>* out, std::vector<size_t>* lefts);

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

  // One take with the lock held and a value or a waiting producer present.
  void takeLocked(MetricValue* into, size_t* left) AGENT_REQUIRES(mu_);
  void waitForValue(common::UniqueLock& lock) AGENT_REQUIRES(mu_);

  const size_t cap_;
  common::Mutex mu_;
  std::condition_variable notEmpty_;
  bool consumerWaiting_ AGENT_GUARDED_BY(mu_) = false;
  std::deque<MetricValue> items_ AGENT_GUARDED_BY(mu_);
  std::deque<Waiter*> waiters_ AGENT_GUARDED_BY(mu_);
};

}  // namespace agent::cache
