#include "common/base/timer_queue.h"

#include <deque>

#include "common/base/clock.h"
#include "common/base/thread.h"

namespace common {

TimerQueue::TimerQueue(std::string name, bool thread) : name_(std::move(name)), thread_(thread) {}

TimerQueue::Id TimerQueue::Every(std::chrono::nanoseconds period, TimePoint first,
                                 std::function<void()> job) {
  return add(first,
             Entry{Kind::kEvery, std::max(period, std::chrono::nanoseconds(1)), std::move(job)});
}

TimerQueue::Id TimerQueue::Rearmed(TimePoint first, std::chrono::nanoseconds pause,
                                   std::function<void()> job) {
  return add(first, Entry{Kind::kRearmed, pause, std::move(job)});
}

TimerQueue::Id TimerQueue::At(TimePoint at, std::function<void()> job) {
  return add(at, Entry{Kind::kOnce, std::chrono::nanoseconds(0), std::move(job)});
}

TimerQueue::Id TimerQueue::add(TimePoint at, Entry e) {
  bool start = false;
  bool earlier = false;
  Id id = 0;
  {
    MutexLock lock(mu_);
    id = next_++;
    entries_.emplace(id, std::make_shared<Entry>(std::move(e)));
    // The queue's thread is woken only when it would otherwise sleep past
    // the new entry: a job re-arming its task costs no wake-up of its own.
    earlier = due_.empty() || at < due_.begin()->first;
    due_.emplace(at, id);
    start = thread_ && !started_;
    started_ = started_ || start;
  }
  if (earlier) changed_.notify_one();
  if (start) {
    StartThread(name_, [this] {
      for (;;) RunOnce();
    });
  }
  return id;
}

void TimerQueue::Cancel(Id id) {
  MutexLock lock(mu_);
  // Its place in due_ goes when it comes up.
  entries_.erase(id);
}

void TimerQueue::runDue(std::unique_lock<std::mutex>& lock, TimePoint now) {
  while (!due_.empty() && due_.begin()->first <= now) {
    auto [at, id] = *due_.begin();
    due_.erase(due_.begin());
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;  // cancelled
    std::shared_ptr<Entry> e = it->second;
    if (e->kind == Kind::kEvery) {
      // The phase stays; a late queue (a job before this one ran long) runs
      // the entry once and drops the ticks it missed.
      const TimePoint ranAt = std::max(now, GetClock().Monotonic());
      TimePoint next = at + e->period;
      if (next <= ranAt) next += e->period * ((ranAt - next) / e->period + 1);
      due_.emplace(next, id);
    } else if (e->kind == Kind::kOnce) {
      entries_.erase(it);
    }
    lock.unlock();
    e->job();
    lock.lock();
    if (e->kind == Kind::kRearmed && entries_.count(id) != 0) {
      due_.emplace(GetClock().Monotonic() + e->period, id);
    }
  }
}

void TimerQueue::RunOnce() {
  Clock& clock = GetClock();
  UniqueLock lock(mu_);
  runDue(lock.native(), clock.Monotonic());
  // Cancelled entries at the front would only cost a wake-up.
  while (!due_.empty() && entries_.count(due_.begin()->second) == 0) due_.erase(due_.begin());
  if (due_.empty()) {
    if (thread_) changed_.wait(lock.native());
    return;
  }
  // Entries due close after the first share its wake-up, which comes at the
  // last of them.
  const TimePoint first = due_.begin()->first;
  TimePoint wake = first;
  for (auto it = due_.begin(); it != due_.end() && it->first <= first + kCoalesce; ++it) {
    if (entries_.count(it->second) != 0) wake = it->first;
  }
  if (wake <= clock.Monotonic()) return;
  clock.WaitUntil(lock.native(), changed_, wake);
}

TimerQueue& Timers() {
  static TimerQueue& q = *new TimerQueue("timer");
  return q;
}

namespace {

struct SecondJobs {
  Mutex mu;
  std::deque<std::function<void()>> jobs
      AGENT_GUARDED_BY(mu);  // grows at the end only: the jobs stay put
  bool started AGENT_GUARDED_BY(mu) = false;
};

SecondJobs& secondJobs() {
  static SecondJobs& s = *new SecondJobs;
  return s;
}

void runSecondJobs(SecondJobs& s) {
  size_t n = 0;
  {
    MutexLock lock(s.mu);
    n = s.jobs.size();
  }
  for (size_t i = 0; i < n; ++i) {
    std::function<void()>* job = nullptr;
    {
      MutexLock lock(s.mu);
      job = &s.jobs[i];
    }
    (*job)();
  }
}

}  // namespace

void EverySecond(std::function<void()> job) {
  SecondJobs& s = secondJobs();
  {
    MutexLock lock(s.mu);
    s.jobs.push_back(std::move(job));
    if (s.started) return;
    s.started = true;
  }
  // The jobs log, and a full log queue makes a line wait: they run on a
  // thread of their own, which sleeps 1 s after each run itself. Re-armed
  // through the queue from this thread, each second would cost the queue's
  // thread a second wake-up to learn of the new deadline.
  StartThread("liveness", [&s] {
    for (;;) {
      runSecondJobs(s);
      SleepFor(std::chrono::seconds(1));
    }
  });
}

TickWorker::TickWorker(std::string name, std::function<void()> job) : job_(std::move(job)) {
  StartThread(name, [this] { run(); });
}

void TickWorker::Tick() {
  {
    MutexLock lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool TickWorker::Busy() {
  MutexLock lock(mu_);
  return pending_ || running_;
}

std::chrono::steady_clock::time_point TickWorker::LastEnd() {
  MutexLock lock(mu_);
  return lastEnd_;
}

void TickWorker::run() {
  UniqueLock lock(mu_);
  for (;;) {
    cv_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return pending_; });
    pending_ = false;
    running_ = true;
    lock.unlock();
    job_();
    const auto end = MonotonicNow();
    lock.lock();
    running_ = false;
    lastEnd_ = end;
  }
}

}  // namespace common
