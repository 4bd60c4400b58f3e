// One thread for the agent's timed work.
//
// A `TimerQueue` holds entries due on the monotonic reading of the process
// clock (clock.h) and one thread that sleeps until the earliest of them, then
// runs the jobs of every entry that is due, in the order they fell due. Jobs
// run on the queue's thread, so they must be short and must not block: a
// job whose work can take long (a send, a child process, a pause) hands it
// to a `TickWorker` below. A process whose periodic work all goes through one
// queue wakes once for all the entries due together instead of once per
// task: entries due within `kCoalesce` of the earliest share its wake-up,
// which then comes at the latest of them (an entry never runs early; it runs
// at most `kCoalesce` late for this).
//
// A periodic entry keeps its phase, as common::Ticker does: its runs fall on
// first + k * period; when the queue comes late (a job before it ran long, or
// the host was suspended) the entry runs once at once and the ticks missed
// meanwhile are dropped. A re-armed entry runs again a pause after the end of
// each run, as a task that sleeps after each pass does. A one-shot entry runs
// once.
//
// Thread-safety: entries may be added and cancelled from any thread, the
// queue's own jobs included. The queue's thread starts with the first entry
// and runs until the process ends, so a queue is never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/base/thread_annotations.h"

namespace common {

class TimerQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Id = uint64_t;

  // How far apart entries may fall due and still share one wake-up.
  static constexpr std::chrono::milliseconds kCoalesce{50};

  // `name` is the name of the queue's thread, which starts with the first
  // entry. Without `thread` the queue has none: a test drives it by RunOnce.
  explicit TimerQueue(std::string name, bool thread = true);
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `job` at `first` and then every `period` (at least 1 ns).
  Id Every(std::chrono::nanoseconds period, TimePoint first, std::function<void()> job);
  // Runs `job` at `first` and then `pause` after the end of each run.
  Id Rearmed(TimePoint first, std::chrono::nanoseconds pause, std::function<void()> job);
  // Runs `job` once at `at`.
  Id At(TimePoint at, std::function<void()> job);
  // The entry runs no more; a run in progress finishes.
  void Cancel(Id id);

  // One turn of the queue's thread: runs the jobs due now, then waits
  // through the process clock until the next entry is due (with the system
  // clock also until an entry is added before it). A queue without a thread
  // and without entries returns at once.
  void RunOnce();

 private:
  enum class Kind { kOnce, kEvery, kRearmed };
  struct Entry {
    Kind kind;
    std::chrono::nanoseconds period{0};
    std::function<void()> job;
  };

  Id add(TimePoint at, Entry e);
  // Runs the entries due at `now`, the lock held on entry and on return.
  void runDue(std::unique_lock<std::mutex>& lock, TimePoint now) AGENT_REQUIRES(mu_);

  const std::string name_;
  const bool thread_;
  Mutex mu_;
  std::condition_variable changed_;
  std::multimap<TimePoint, Id> due_ AGENT_GUARDED_BY(mu_);
  std::map<Id, std::shared_ptr<Entry>> entries_ AGENT_GUARDED_BY(mu_);
  Id next_ AGENT_GUARDED_BY(mu_) = 1;
  bool started_ AGENT_GUARDED_BY(mu_) = false;
};

// The process's queue; its thread is named "timer".
TimerQueue& Timers();

// Adds `job` to the process's once-a-second work: the jobs run in the order
// they were added, on one thread ("liveness") that sleeps 1 s through the
// process clock after the end of each run (the first run comes when the
// first job is added; a job added later first runs at the next run). The
// jobs share the one wake-up a second; each must be quick, but may wait for
// a moment (for room in the log's queue, say) without holding up the timer
// queue's entries.
void EverySecond(std::function<void()> job);

// A named thread (256 KiB stack, common/base/thread.h) that runs one job per
// tick handed to it, typically from a job of a TimerQueue. A tick that comes
// while the job runs waits; at most one waits, later ones are dropped, so a
// late run starts at once when the one before ends. Never destroyed: create
// it with `new` and keep it for the life of the process.
class TickWorker {
 public:
  TickWorker(std::string name, std::function<void()> job);
  TickWorker(const TickWorker&) = delete;
  TickWorker& operator=(const TickWorker&) = delete;

  // Hands a tick to the worker; returns at once.
  void Tick();
  // True while a run is in progress or a tick waits for one.
  bool Busy();
  // The monotonic time at which the last run ended (the clock's epoch
  // before the first).
  std::chrono::steady_clock::time_point LastEnd();

 private:
  void run();

  std::function<void()> job_;
  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ AGENT_GUARDED_BY(mu_) = false;
  bool running_ AGENT_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point lastEnd_ AGENT_GUARDED_BY(mu_){};
};

}  // namespace common
