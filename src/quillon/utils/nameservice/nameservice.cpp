/*
 * Runs every name of the list through the container's watched or unwatched fetch, one name after
 * another in key order. Each failure is logged, and one DEBUG dump of the whole container follows
 * the round.
 */
#include "quillon/utils/nameservice/nameservice.h"

#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"

namespace quillon::nameservice {

namespace {

void updateNames(const std::string& zk_server, const NameList& name_lst) {
  NameContainer& nc = nameContainer();
  for (const auto& [shortName, path] : name_lst) {
    // A failing name does not stop the loop, and the next name is fetched with the same server
    // string.
    if (common::Error err = nc.FetchZkName(zk_server, shortName, path); !err.ok()) {
      log::ERROR("[update_names]fetch node name error: ", err);
    }
  }
  // The dump is written after the whole round, even when every fetch failed.
  log::DEBUG("[update_names]name container info:", nc.String());
}

void updateListNames(const std::string& zk_server, const NameList& name_lst) {
  NameContainer& nc = nameContainer();
  for (const auto& [shortName, path] : name_lst) {
    if (common::Error err = nc.FetchZkListName(zk_server, shortName, path); !err.ok()) {
      log::ERRORF(
          "[nameservice][updateNames]fetch node name error: %v, zk server: %s, short name: %s", err,
          zk_server, shortName);
    }
  }
  // It is logged once per refresh round, after all names, and shows every name the container
  // holds, not just those in this list.
  log::DEBUG("[nameservice][updateNames] name container info:", nc.String());
}

}  // namespace

void InitNameService(const std::string& zk_server, const NameList& name_lst) {
  updateNames(zk_server, name_lst);
}

void InitListNameService(const std::string& zk_server, const NameList& name_lst) {
  updateListNames(zk_server, name_lst);
}

}  // namespace quillon::nameservice
