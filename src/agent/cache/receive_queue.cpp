/*
 * A bounded queue of metric values. A producer that finds the queue full, or other producers
 * already waiting, parks its value in a waiter and blocks until the consumer takes it. Each take
 * moves the oldest waiter's value into the freed slot, so values leave in order of arrival.
 */
#include "agent/cache/receive_queue.h"

#include <algorithm>
#include <utility>

namespace agent::cache {

void ReceiveQueue::Put(MetricValue v) {
  common::UniqueLock lock(mu_);
  if (waiters_.empty() && items_.size() < cap_) {
    items_.push_back(std::move(v));
    if (consumerWaiting_) notEmpty_.notify_one();
    return;
  }
  // The waiter points at v in this frame; v stays valid because Put returns only after done is set
  // under the lock.
  Waiter w(&v);
  waiters_.push_back(&w);
  if (consumerWaiting_) notEmpty_.notify_one();
  w.cv.wait(lock.native(), [&w] { return w.done; });
}

size_t ReceiveQueue::PutSome(std::vector<MetricValue>& vs, size_t from) {
  common::MutexLock lock(mu_);
  size_t i = from;
  // Stops at the first value that does not fit, or while producers wait, so it never overtakes
  // them; the caller resumes at from plus the count returned.
  while (i < vs.size() && waiters_.empty() && items_.size() < cap_) {
    items_.push_back(std::move(vs[i++]));
  }
  if (i > from && consumerWaiting_) notEmpty_.notify_one();
  return i - from;
}

void ReceiveQueue::waitForValue(common::UniqueLock& lock) {
  while (items_.empty() && waiters_.empty()) {
    // The flag lets producers skip the notify when the consumer is not asleep; the loop absorbs
    // spurious wake-ups.
    consumerWaiting_ = true;
    notEmpty_.wait(lock.native());
    consumerWaiting_ = false;
  }
}

void ReceiveQueue::takeLocked(MetricValue* into, size_t* left) {
  if (!items_.empty()) {
    *into = std::move(items_.front());
    items_.pop_front();
    // The freed slot goes at once to the oldest waiter, which keeps both the capacity and the
    // arrival order.
    if (!waiters_.empty()) {
      Waiter* w = waiters_.front();
      waiters_.pop_front();
      items_.push_back(std::move(*w->value));
      w->done = true;
      w->cv.notify_one();
    }
  } else {
    // Reached with items empty and a waiter present, as with a capacity of 0, where every value
    // passes straight from producer to consumer.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    *into = std::move(*w->value);
    w->done = true;
    w->cv.notify_one();
  }
  *left = items_.size();
}

ReceiveQueue::MetricValue ReceiveQueue::Take(size_t* left) {
  common::UniqueLock lock(mu_);
  waitForValue(lock);
  MetricValue v;
  takeLocked(&v, left);
  return v;
}

void ReceiveQueue::TakeUpTo(size_t max, std::vector<MetricValue>* out, std::vector<size_t>* lefts) {
  common::UniqueLock lock(mu_);
  waitForValue(lock);
  // Takes at least one value even when max is 0. For example, with max 3, two items and no
  // waiters, it takes 2 and lefts gets 1, then 0.
  for (size_t n = 0; n < std::max<size_t>(max, 1); ++n) {
    if (items_.empty() && waiters_.empty()) break;
    size_t left = 0;
    // Moved straight into its place: a value is a message of seven fields.
    takeLocked(&out->emplace_back(), &left);
    lefts->push_back(left);
  }
}

size_t ReceiveQueue::Len() {
  common::MutexLock lock(mu_);
  return items_.size();
}

size_t ReceiveQueue::Waiting() {
  common::MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace agent::cache
