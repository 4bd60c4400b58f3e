// The agent's name-service start: the short names of its back-end services,
// their first fetch at start-up and the refresh every 300 s.
//
// `InitNameService` is called once, from the start-up thread: it builds the
// name list from the configuration, fetches every name with change watches
// (waiting while ZooKeeper cannot be reached) and then starts the refresh
// task, which re-reads every name without watch with `zk` taken afresh from
// the configuration each time. The paths stay those read at start-up.
#pragma once

#include <chrono>

#include "quillon/utils/nameservice/nameservice.h"

namespace agent::ns {

inline constexpr std::chrono::seconds kRefreshInterval(300);

// "heartbeatns" -> heartbeat.ns, "transferns" -> transfer.ns and, when
// transfer.gray is not empty, "transfergray" -> transfer.gray.
quillon::nameservice::NameList BuildZookeeperName();

void InitNameService();

}  // namespace agent::ns
