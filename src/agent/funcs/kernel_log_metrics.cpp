/*
 * Reports, for each configured kernel-log rule, whether the matcher stored a line for it since the
 * last run, then clears the matches for the next period.
 */
#include "agent/funcs/kernel_log_metrics.h"

#include <mutex>
#include <string>

#include "agent/define/gauges.h"
#include "agent/toolkits/sys/klog/match_store.h"
#include "agent/toolkits/sys/klog/rule_cache.h"

namespace agent::funcs {

std::optional<MetricList> KernelLog() {
  auto& store = sys::KernelLogCollector();
  // Held from counting through clearing, so the items counted are the items cleared.
  std::unique_lock lock(store.Mu);
  auto rules = config::KlogConfPointer().GetItems();
  std::optional<MetricList> out;
  // Without rules the result stays empty, yet the items are still cleared below.
  if (!rules.empty()) out.emplace();
  for (const auto& rule : rules) {
    const std::string tag = "type=" + rule.ShortName;
    bool any = false;
    for (const auto& item : store.Items) {
      if (item != rule.Name) continue;
      out->push_back(GaugeValue("sys.host.kernel.log", 1, {tag}));
      any = true;
    }
    if (!any) out->push_back(GaugeValue("sys.host.kernel.log", 0, {tag}));
    define::ProKernelLogWarn.Set({rule.ShortName}, any ? 1 : 0);
  }
  std::vector<std::string>().swap(store.Items);  // gives back the memory of a storm
  store.EndPeriod();
  return out;
}

}  // namespace agent::funcs
