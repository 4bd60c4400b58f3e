// The store between the kernel-log watcher and its collector.
//
// `KernelLogCollector` holds, in `Items`, the rule `Name` of every kernel line
// matched since the last collection, in the order the lines were read. The
// watcher appends (`appendData`, under the shared side of `Mu`: it is the
// only appender); the collector reads and empties `Items` under the exclusive
// side and then calls `EndPeriod`. The lock is taken before the keyword-rule
// cache's, never the other way round.
//
// `Items` holds at most `kMaxItems` entries: beyond that, matches are counted
// as dropped, with one WARN line per collection period, so that a log storm,
// or an agent that never collects (transfer disabled), cannot exhaust memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

namespace agent::sys {

class kernelLogAlarm {
 public:
  static constexpr size_t kMaxItems = 100000;

  void appendData(const std::string& data);
  // Called by the collector, under the exclusive side of Mu, once it emptied
  // Items: the next drop is logged again.
  void EndPeriod() { warned_.store(false); }
  // Matches dropped since the process started.
  uint64_t Dropped() const { return dropped_.load(); }

  std::shared_mutex Mu;
  std::vector<std::string> Items;  // guarded by Mu

 private:
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> warned_{false};
};

// The one store of the process.
kernelLogAlarm& KernelLogCollector();

}  // namespace agent::sys
