/*
 * Builds the name list once from the configuration, fetches it with the configured ZooKeeper
 * address, then hands that same list to a refresh thread that fetches it again every
 * kRefreshInterval. Only the address is read afresh on each pass; the list itself is never
 * rebuilt.
 */
#include "agent/ns/ns.h"

#include <string>
#include <thread>

#include "agent/config/config.h"
#include "common/base/thread.h"
#include "common/base/ticker.h"

namespace agent::ns {

namespace nameservice = quillon::nameservice;

namespace {

std::string currentZk() {
  return config::Read([](const config::GlobalConfig& c) { return c.Zk; });
}

void refreshNames(nameservice::NameList zookeeperName) {
  common::Ticker ticker(kRefreshInterval);
  for (;;) {
    // The wait comes before the fetch, so the first refresh comes one interval after start-up
    // rather than at once; the loop never ends.
    ticker.Wait();
    nameservice::InitListNameService(currentZk(), zookeeperName);
  }
}

}  // namespace

nameservice::NameList BuildZookeeperName() {
  return config::Read([](const config::GlobalConfig& c) {
    nameservice::NameList names{{"heartbeatns", c.Heartbeat.Ns}, {"transferns", c.Transfer.Ns}};
    if (!c.Transfer.Gray.empty()) names["transfergray"] = c.Transfer.Gray;
    return names;
  });
}

void InitNameService() {
  nameservice::NameList zookeeperName = BuildZookeeperName();
  nameservice::InitNameService(currentZk(), zookeeperName);
  // The list is moved into the lambda, so the thread owns it and zookeeperName is empty from here
  // on.
  common::StartThread("ns-refresh", [names = std::move(zookeeperName)]() mutable {
    refreshNames(std::move(names));
  });
}

}  // namespace agent::ns
