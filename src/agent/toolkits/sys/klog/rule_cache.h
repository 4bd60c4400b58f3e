// The keyword-rule cache of the kernel-log watcher.
//
// The heartbeat service hands out the keyword rules that the kernel-log
// watcher searches for. The cache holds the last non-empty list received: it
// starts empty, is replaced whole by `UpdateKlogConfCache` and is never
// emptied again. A stored rule never changes.
//
// Threads: the list is replaced under the exclusive side of the cache's
// reader-writer lock and read under the shared side; `GetItems` hands out a
// copy the caller may keep. `KlogConfInited` is set by the keyword refresh
// task once a non-empty list is stored and read by the watcher.
//
// The rules are configuration that the heartbeat service hands out, and the
// keyword refresh, the kernel-log collector and the heartbeat calls' log
// records know the cache by the configuration package's names
// (config::KlogConfPointer and the rest, declared at the end); the cache
// itself lives with the watcher, so that the configuration package needs
// no protocol types and the watcher no configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/thread_annotations.h"

namespace tessal3 {
class KernelLogConfResponse;
}

namespace agent::sys {

// One kernel-log keyword rule (the wire form's ModifyTime is not kept).
struct KlogConf {
  int64_t Id = 0;
  std::string Name;  // the pattern searched in kernel messages
  std::string Content;
  std::string ShortName;  // the value of the metric's "type=" tag
};

class KlogConfCache {
 public:
  // Stores the rules of rsp in its order and returns their number; an answer
  // without rules is logged, keeps the current list and returns 0.
  int UpdateKlogConfCache(const tessal3::KernelLogConfResponse& rsp);
  // A copy of the current list.
  std::vector<KlogConf> GetItems() const;
  // Goes up with every stored list, so a reader that keeps work derived from
  // a list (compiled patterns) can tell cheaply when to redo it.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  mutable common::SharedMutex mu_;
  std::vector<KlogConf> items_ AGENT_GUARDED_BY(mu_);
  std::atomic<uint64_t> version_{0};
};

// The process-wide cache, empty from process start.
KlogConfCache& KlogConfPointer();

// False until the keyword refresh first stores a non-empty list.
extern std::atomic<bool> KlogConfInited;

}  // namespace agent::sys

namespace agent::config {

using sys::KlogConf;
using sys::KlogConfCache;
using sys::KlogConfInited;
using sys::KlogConfPointer;

}  // namespace agent::config
