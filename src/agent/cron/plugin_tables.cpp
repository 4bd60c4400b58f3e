#include "agent/cron/plugin_tables.h"

namespace agent::cron {

// WIRING LEFT FOR MERGE TIME: the plug-in manager's tables (agent/plugins)
// are not part of this branch yet. These three functions are the single call
// site: UpdatePluginTables calls DelNoUsePlugins and then AddNewPlugins with
// `byId`, ClearPluginTables calls ClearAllPlugins, and PluginTableStats
// copies GetCurrentLatencyMap, GetMaxLantencyMap and GetFailedNumMap.

void UpdatePluginTables(const std::map<int64_t, tessal3::MonitorItem>& byId) { (void)byId; }

void ClearPluginTables() {}

PluginStats PluginTableStats() { return {}; }

}  // namespace agent::cron
