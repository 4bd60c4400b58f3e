// The heartbeat-service calls: what the agent (or the bare-metal relay on
// behalf of a host behind it) asks of or reports to the heartbeat service.
//
// Each call is exactly one attempt on a connection of the heartbeat pool
// (the instance that the ring gives for the configured `ip`, whatever `ip`
// the request carries), under a deadline of `heartbeat.timeout` seconds read
// at the start of the call, with a fresh request identifier. Every failure is
// logged here; retrying is the caller's business. On failure no part of a
// response is given. The calls keep no state between them and may run at
// the same time on any threads.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

// The plug-in definitions, watched processes and watched ports for `ip`.
common::Result<tessal3::MonitorItemsResponse> MinePlugins(const std::string& ip);

// Reports `ip` alive with its running `count`; the service's answer.
common::Result<tessal3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip);

// The kernel-log keyword rules for `ip`, the whole answer (rules'
// ModifyTime included).
common::Result<tessal3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip);

// Reports the agent's `version` for `ip`.
common::Error ReportVersion(const std::string& ip, const std::string& version);

}  // namespace agent::rpc
