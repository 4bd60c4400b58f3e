// Queues and signals between the client's tasks.
//
// `Chan` is a bounded first-in first-out queue with a close: senders wait
// while it is full (or give up at a deadline, or at once with TrySend),
// receivers wait while it is empty; once closed, no item is accepted and the
// items still held can be taken until it is empty. `Signal` is a flag raised
// once that tasks can wait for. Both are safe to use from any number of
// threads; their locks are never held while the caller waits on anything else.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "common/base/thread_annotations.h"

namespace quillon::zk {

template <class T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits while the queue is full; false when it is (or becomes) closed.
  bool Send(T v) {
    common::UniqueLock lock(mu_);
    notFull_.wait(lock.native(), [&]() AGENT_REQUIRES(mu_) { return closed_ || q_.size() < cap_; });
    return push(std::move(v));
  }

  // As Send, but gives up at `deadline`.
  bool SendUntil(T v, Clock::time_point deadline) {
    common::UniqueLock lock(mu_);
    if (!notFull_.wait_until(lock.native(), deadline,
                             [&]() AGENT_REQUIRES(mu_) { return closed_ || q_.size() < cap_; }))
      return false;
    return push(std::move(v));
  }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T v) {
    common::MutexLock lock(mu_);
    if (q_.size() >= cap_) return false;
    return push(std::move(v));
  }

  // Waits for an item; nothing once the queue is closed and empty.
  std::optional<T> Recv() {
    common::UniqueLock lock(mu_);
    notEmpty_.wait(lock.native(), [&]() AGENT_REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return pop();
  }

  // As Recv, but gives up at `deadline`.
  std::optional<T> RecvUntil(Clock::time_point deadline) {
    common::UniqueLock lock(mu_);
    notEmpty_.wait_until(lock.native(), deadline,
                         [&]() AGENT_REQUIRES(mu_) { return closed_ || !q_.empty(); });
    return pop();
  }

  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> d) {
    return RecvUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  std::optional<T> TryRecv() {
    common::MutexLock lock(mu_);
    return pop();
  }

  enum class Wait { Item, Timeout, Stopped };

  // Waits for an item until `deadline` or until `stop` turns true. `stop` is
  // checked first, under the queue's lock, and again after every Wake, so a
  // task that raises what `stop` reads and then calls Wake is never missed.
  Wait RecvOrStop(T* out, Clock::time_point deadline, const std::function<bool()>& stop) {
    common::UniqueLock lock(mu_);
    for (;;) {
      if (stop()) return Wait::Stopped;
      if (!q_.empty()) {
        *out = std::move(*pop());
        return Wait::Item;
      }
      if (closed_) return Wait::Stopped;
      if (notEmpty_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
        if (stop()) return Wait::Stopped;
        if (!q_.empty()) continue;
        return Wait::Timeout;
      }
    }
  }

  // Wakes the receivers so that they look at their stop conditions again.
  void Wake() {
    common::MutexLock lock(mu_);
    notEmpty_.notify_all();
  }

  void Close() {
    common::MutexLock lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    common::MutexLock lock(mu_);
    return closed_;
  }

  size_t Size() const {
    common::MutexLock lock(mu_);
    return q_.size();
  }

 private:
  // Both with mu_ held.
  bool push(T v) AGENT_REQUIRES(mu_) {
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_all();
    return true;
  }
  std::optional<T> pop() AGENT_REQUIRES(mu_) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    notFull_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable common::Mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> q_ AGENT_GUARDED_BY(mu_);
  bool closed_ AGENT_GUARDED_BY(mu_) = false;
};

class Signal {
 public:
  void Raise() {
    common::MutexLock lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Raised() const {
    common::MutexLock lock(mu_);
    return raised_;
  }
  // True when the signal is raised within `d`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    common::UniqueLock lock(mu_);
    return cv_.wait_for(lock.native(), d, [&]() AGENT_REQUIRES(mu_) { return raised_; });
  }

 private:
  mutable common::Mutex mu_;
  std::condition_variable cv_;
  bool raised_ AGENT_GUARDED_BY(mu_) = false;
};

}  // namespace quillon::zk
