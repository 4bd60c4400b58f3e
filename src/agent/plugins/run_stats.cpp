// The statistics tables of the plug-in runs.
#include <map>
#include <string>

#include "agent/plugins/plugins.h"
#include "agent/plugins/run.h"
#include "common/base/clock.h"
#include "common/base/thread_annotations.h"
#include "quillon/log/log.h"

namespace agent::plugins {

std::atomic<int64_t> PluginProcesNum{0};

namespace {

// A map with its reader-writer lock; Copy returns the whole map by value under the shared side, so
// callers never hold the lock.
struct Table {
  common::SharedMutex lock;
  std::map<std::string, int64_t> map AGENT_GUARDED_BY(lock);

  std::map<std::string, int64_t> Copy() {
    common::ReaderLock l(lock);
    return map;
  }
};

// Live as long as the process: plug-in tasks are detached.
Table& PluginLatencyMap() {
  // The static reference is set once, thread-safely, on the first call; the table is never
  // deleted, so no destructor runs at exit.
  static Table& t = *new Table;
  return t;
}
Table& PluginMaxLatencyMap() {
  static Table& t = *new Table;
  return t;
}
Table& PluginFailedLatencyMap() {
  static Table& t = *new Table;
  return t;
}

}  // namespace

std::map<std::string, int64_t> GetCurrentLatencyMap() { return PluginLatencyMap().Copy(); }
std::map<std::string, int64_t> GetMaxLantencyMap() { return PluginMaxLatencyMap().Copy(); }
std::map<std::string, int64_t> GetFailedNumMap() { return PluginFailedLatencyMap().Copy(); }

void updateLatency(int64_t start, const tessal3::MonitorItem& plugin) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    common::MonotonicNow().time_since_epoch())
                    .count();
  // Whole milliseconds, truncated: 1,999,999 ns gives 1.
  int64_t ms = (now - start) / 1000000;
  {
    // The latency lock comes before the maximum-latency lock.
    Table& latency = PluginLatencyMap();
    Table& max = PluginMaxLatencyMap();
    // Both write locks are held together, so the latest and the largest value change as one
    // update; any other code that takes both must keep this order or it can deadlock.
    common::WriterLock l1(latency.lock);
    common::WriterLock l2(max.lock);
    latency.map[plugin.scriptname()] = ms;
    auto it = max.map.find(plugin.scriptname());
    // A new script name or a longer run sets the maximum; an equal duration leaves it as it is.
    if (it == max.map.end() || it->second < ms) max.map[plugin.scriptname()] = ms;
  }
  quillon::log::INFOF("[scheduler][updateLatency] run plugin:%s, latency time:%d\n",
                      plugin.scriptname(), ms);
}

void updateFailedNum(const tessal3::MonitorItem& plugin) {
  Table& failed = PluginFailedLatencyMap();
  common::WriterLock l(failed.lock);
  // operator[] inserts 0 for a new name first, so the first failure stores 1.
  ++failed.map[plugin.scriptname()];
}

}  // namespace agent::plugins
