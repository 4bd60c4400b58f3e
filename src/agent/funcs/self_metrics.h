// The agent's metrics about itself.
//
// `AgentMetrics`: alive, the agent's CPU percentage (from the own-process
// sampler's entry of `GProcessCPUMap`, 0 before its first pass) and resident
// memory in MiB, and the same two figures of the updater when exactly one
// updater process runs. `AgentAddrResolution`: whether the plug-in download
// address answers an HTTP GET within 5 s. `AgentRetry`: the batcher's retry
// counters. None of them fails as a whole.
//
// All functions may be called from any thread; they keep no state of their
// own beyond the gauges they set.
#pragma once

#include <optional>
#include <string>

#include "agent/funcs/metric_value.h"
#include "common/base/error.h"

namespace agent::funcs {

std::optional<MetricList> AgentMetrics();
std::optional<MetricList> AgentAddrResolution();
std::optional<MetricList> AgentRetry();

// The pid of the one process whose command line holds
// "agent-update/bin/agent-update", as text; "process not exist" when there is
// none, "multiple process" when there are more.
common::Result<std::string> getPid();

// True when an HTTP GET of `wholePath` gets a response within 5 s, whatever
// its status; proxies as the environment sets them for the address's scheme.
bool CheckAddr(const std::string& wholePath);

}  // namespace agent::funcs
