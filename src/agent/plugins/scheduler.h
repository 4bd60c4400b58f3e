// The plug-in tasks: one `PluginScheduler` per scheduled plug-in.
//
// A task waits a random offset of 0 to period-1 whole seconds, then runs its
// plug-in on a fixed-rate ticker of the period (at most one pending tick: a
// run longer than the period is followed at once by the next, the ticks in
// between are dropped) until its `Quit` is closed. A run in progress when the
// plug-in is stopped is completed; the task ends at its next wait (within a
// second of the stop: the wait is cut into slices of at most 1 s on the
// process clock, so that tests with a fake clock drive it too).
//
// The definition is shared between the scheduling table and the task and is
// not written once the task has started. Schedule and Stop may be called
// from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/base/thread_annotations.h"
#include "tessal3/tessal3.pb.h"

namespace agent::plugins {

// The stop signal of one task: closed once, never reopened.
class Quit {
 public:
  void Close();
  bool Closed() const;

 private:
  mutable common::Mutex mu_;
  bool closed_ AGENT_GUARDED_BY(mu_) = false;
};

class PluginScheduler : public std::enable_shared_from_this<PluginScheduler> {
 public:
  PluginScheduler(std::shared_ptr<const tessal3::MonitorItem> plugin, std::shared_ptr<Quit> quit)
      : Plugin(std::move(plugin)), QuitSignal(std::move(quit)) {}

  // Starts the plug-in task as a thread of its own and returns at once.
  void Schedule();
  // Closes Quit.
  void Stop();

  const std::shared_ptr<const tessal3::MonitorItem> Plugin;
  const std::shared_ptr<Quit> QuitSignal;

 private:
  void task();
};

std::shared_ptr<PluginScheduler> NewPluginScheduler(
    std::shared_ptr<const tessal3::MonitorItem> plugin);

// The period in seconds a definition is scheduled with: Frequency, 60 for 0
// or less, at most 30 days (so that no later arithmetic can overflow).
int64_t SchedulePeriod(const tessal3::MonitorItem& plugin);

// Plug-in tasks running now (tests wait on it to see tasks end).
int64_t RunningPluginTasks();

// Replaces what a tick runs (PluginRun) for the scheduling tests; nullptr
// restores it. Set before plug-ins are added.
void SetRunForTest(std::function<void(const tessal3::MonitorItem&)> run);

}  // namespace agent::plugins
