/*
 * Keeps the process-wide keyword-rule list, replaced whole from a heartbeat answer, with a version
 * that readers compare to know when to recompile.
 */
#include "agent/toolkits/sys/klog/rule_cache.h"

#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"

namespace agent::sys {

std::atomic<bool> KlogConfInited{false};

KlogConfCache& KlogConfPointer() {
  static KlogConfCache& c = *new KlogConfCache;
  return c;
}

int KlogConfCache::UpdateKlogConfCache(const tessal3::KernelLogConfResponse& rsp) {
  if (rsp.klogconfs_size() == 0) {
    quillon::log::ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
                         rsp.sessionid());
    return 0;
  }
  // Built before the lock, so readers wait only for the swap.
  std::vector<KlogConf> items;
  items.reserve(rsp.klogconfs_size());
  for (const auto& r : rsp.klogconfs())
    items.push_back(KlogConf{r.id(), r.name(), r.content(), r.shortname()});
  common::WriterLock lock(mu_);
  items_.swap(items);
  // Raised after the swap under the lock, so a reader that sees the new version then gets the new
  // list.
  version_.fetch_add(1, std::memory_order_acq_rel);
  return static_cast<int>(items_.size());
}

std::vector<KlogConf> KlogConfCache::GetItems() const {
  common::ReaderLock lock(mu_);
  return items_;
}

}  // namespace agent::sys
