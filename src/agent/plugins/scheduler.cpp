/*
 * Runs each scheduled plug-in definition on a thread of its own and keeps two tables keyed by
 * plug-in id: the stored definitions and their schedulers. AddNewPlugins stores a copy of each new
 * or changed definition, makes its scheduler and starts the thread. DelNoUsePlugins and
 * ClearAllPlugins remove ids through stopAndForget, which closes the task's Quit and erases both
 * entries. The thread sleeps a random offset, then ticks on the monotonic clock and hands each
 * tick to runOnce, which calls the test hook if one is set and PluginRun otherwise. runningTasks
 * counts threads from Schedule until their loop ends.
 */
#include "agent/plugins/scheduler.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "agent/plugins/plugins.h"
#include "agent/plugins/run.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "common/base/thread.h"
#include "quillon/log/log.h"

namespace agent::plugins {

namespace {

constexpr int64_t kDefaultPeriod = 60;
// 30 days, 2,592,000 seconds, the cap SchedulePeriod puts on any frequency.
constexpr int64_t kMaxPeriod = 30 * 24 * 3600;
// The longest single sleep of the ticker, so a closed Quit is noticed within a second.
constexpr auto kSlice = std::chrono::seconds(1);

// Raised before the thread starts, so a read right after Schedule already counts it; lowered if
// the start throws or when the task loop ends.
std::atomic<int64_t> runningTasks{0};

std::mutex& runHookMu() {
  // Allocated and never destroyed, so task threads still running at exit never see a destroyed
  // mutex.
  static std::mutex& m = *new std::mutex;
  return m;
}
std::function<void(const tessal3::MonitorItem&)>& runHook() {
  static auto& f = *new std::function<void(const tessal3::MonitorItem&)>;
  return f;
}

void runOnce(const tessal3::MonitorItem& plugin) {
  // The hook is copied under the lock and called outside it, so a long run holds no lock and
  // SetRunForTest can swap the hook meanwhile.
  std::function<void(const tessal3::MonitorItem&)> hook;
  {
    std::lock_guard l(runHookMu());
    hook = runHook();
  }
  if (hook) {
    hook(plugin);
  } else {
    PluginRun(plugin);
  }
}

// The scheduling tables. Only the plug-in synchronisation task touches them.
std::map<int64_t, std::shared_ptr<const tessal3::MonitorItem>>& Plugins() {
  static auto& m = *new std::map<int64_t, std::shared_ptr<const tessal3::MonitorItem>>;
  return m;
}
std::map<int64_t, std::shared_ptr<PluginScheduler>>& PluginsWithScheduler() {
  static auto& m = *new std::map<int64_t, std::shared_ptr<PluginScheduler>>;
  return m;
}

// Stop only closes Quit: a run in progress finishes, and the thread ends at its next wait. It
// holds its own reference to the scheduler, so erasing the entry here is allowed.
void stopAndForget(int64_t id) {
  auto& sched = PluginsWithScheduler();
  auto it = sched.find(id);
  if (it != sched.end()) {
    if (it->second) it->second->Stop();
    sched.erase(it);
  }
  Plugins().erase(id);
}

}  // namespace

void Quit::Close() {
  common::MutexLock l(mu_);
  closed_ = true;
}

bool Quit::Closed() const {
  common::MutexLock l(mu_);
  return closed_;
}

// Worked values: frequency 0 or -5 gives 60, 300 gives 300, 100,000,000 gives 2,592,000.
int64_t SchedulePeriod(const tessal3::MonitorItem& plugin) {
  if (plugin.frequency() <= 0) return kDefaultPeriod;
  return std::min(plugin.frequency(), kMaxPeriod);
}

int64_t RunningPluginTasks() { return runningTasks.load(); }

void SetRunForTest(std::function<void(const tessal3::MonitorItem&)> run) {
  std::lock_guard l(runHookMu());
  runHook() = std::move(run);
}

std::shared_ptr<PluginScheduler> NewPluginScheduler(
    std::shared_ptr<const tessal3::MonitorItem> plugin) {
  return std::make_shared<PluginScheduler>(std::move(plugin), std::make_shared<Quit>());
}

void PluginScheduler::Schedule() {
  ++runningTasks;
  try {
    // Capturing shared_from_this keeps the scheduler alive after its table entry is erased; this
    // needs the object to be owned by a shared_ptr, as NewPluginScheduler makes it.
    common::StartThread("plugin", [self = shared_from_this()] { self->task(); });
  } catch (const std::system_error& e) {
    --runningTasks;
    quillon::log::ERRORF("[plugins][Schedule] srcipt: %s , start task failed:%s",
                         Plugin->scriptname(), e.what());
  }
}

void PluginScheduler::Stop() { QuitSignal->Close(); }

void PluginScheduler::task() {
  common::Clock& clock = common::GetClock();
  const int64_t period = SchedulePeriod(*Plugin);
  const int64_t offset = common::RandInt(period);
  quillon::log::INFOF("[plugins][Schedule] srcipt: %s , offset:%d second\n", Plugin->scriptname(),
                      offset);
  // The offset is slept whole; a stop meanwhile is seen at the first wait.
  clock.Sleep(std::chrono::seconds(offset));

  // A fixed-rate ticker whose wait also watches Quit.
  const std::chrono::nanoseconds step = std::chrono::seconds(period);
  // Measured on the monotonic clock, so that a step of the time of day
  // neither holds the plug-in back nor makes it run in a burst.
  auto next = clock.Monotonic() + step;
  while (true) {
    if (QuitSignal->Closed()) break;
    auto now = clock.Monotonic();
    if (now < next) {
      clock.Sleep(std::min<std::chrono::nanoseconds>(next - now, kSlice));
      continue;
    }
    // The one pending tick; those missed meanwhile are dropped, the phase kept.
    next += step * ((now - next) / step + 1);
    runOnce(*Plugin);
  }
  --runningTasks;
}

void DelNoUsePlugins(const std::map<int64_t, tessal3::MonitorItem>& newPlugins) {
  // Ids are collected first because stopAndForget erases from Plugins, which would invalidate the
  // loop's iterator.
  std::vector<int64_t> drop;
  for (const auto& [id, plugin] : Plugins()) {
    auto it = newPlugins.find(id);
    // A changed modifytime also drops the id; AddNewPlugins then sees it as new and starts it
    // again.
    if (it == newPlugins.end() || it->second.modifytime() != plugin->modifytime()) {
      drop.push_back(id);
    }
  }
  for (int64_t id : drop) stopAndForget(id);
}

void AddNewPlugins(const std::map<int64_t, tessal3::MonitorItem>& newPlugins) {
  for (const auto& [id, def] : newPlugins) {
    auto known = Plugins().find(id);
    if (known != Plugins().end() && known->second->modifytime() == def.modifytime()) continue;
    // A changed definition that DelNoUsePlugins did not see: its old task
    // must not run on beside the new one.
    if (known != Plugins().end()) stopAndForget(id);

    // A copy is taken, so setting the frequency leaves the caller's map unchanged.
    auto plugin = std::make_shared<tessal3::MonitorItem>(def);
    if (plugin->frequency() == 0) plugin->set_frequency(kDefaultPeriod);
    // A negative frequency is stored as it is; SchedulePeriod maps it to 60 when the task runs, so
    // only a warning is logged here.
    if (plugin->frequency() < 0) {
      quillon::log::WARNF(
          "[plugins][AddNewPlugins] plugin:%d script:%s frequency %d is negative, scheduled every "
          "%d seconds",
          id, plugin->scriptname(), plugin->frequency(), kDefaultPeriod);
    }
    // Both tables are filled before Schedule, so the thread's definition is complete and is not
    // written again.
    Plugins()[id] = plugin;
    auto sched = NewPluginScheduler(plugin);
    PluginsWithScheduler()[id] = sched;
    sched->Schedule();
  }
}

void ClearAllPlugins() {
  std::vector<int64_t> ids;
  for (const auto& entry : Plugins()) ids.push_back(entry.first);
  for (int64_t id : ids) stopAndForget(id);
}

}  // namespace agent::plugins
