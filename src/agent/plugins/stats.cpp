/*
 * Gives the plug-in statistics and table calls bodies that do nothing. Each map getter returns an
 * empty map, the three table calls ignore their argument, and only the process counter holds
 * state.
 */
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/plugins/plugins.h"

namespace agent::plugins {

std::atomic<int64_t> PluginProcesNum{0};

std::map<std::string, int64_t> GetCurrentLatencyMap() { return {}; }
std::map<std::string, int64_t> GetMaxLantencyMap() { return {}; }
std::map<std::string, int64_t> GetFailedNumMap() { return {}; }
void DelNoUsePlugins(const std::map<int64_t, tessal3::MonitorItem>&) {}
void AddNewPlugins(const std::map<int64_t, tessal3::MonitorItem>&) {}
void ClearAllPlugins() {}

}  // namespace agent::plugins
