/*
 * Appends matched rule names to the process-wide store up to kMaxItems; further matches are only
 * counted, with one warning per collection period.
 */
#include "agent/toolkits/sys/klog/match_store.h"

#include <mutex>

#include "quillon/log/log.h"

namespace agent::sys {

kernelLogAlarm& KernelLogCollector() {
  // Never destroyed, so the store stays usable during process exit.
  static kernelLogAlarm& s = *new kernelLogAlarm;
  return s;
}

void kernelLogAlarm::appendData(const std::string& data) {
  std::shared_lock lock(Mu);
  if (Items.size() < kMaxItems) {
    Items.push_back(data);
    return;
  }
  dropped_.fetch_add(1);
  // Only the first drop after EndPeriod logs.
  if (!warned_.exchange(true)) {
    quillon::log::WARNF(
        "[sys][appendData] %d kernel log matches wait for collection, further matches are "
        "dropped until the next collection",
        static_cast<uint64_t>(kMaxItems));
  }
}

}  // namespace agent::sys
