// The name container: per short name ("transferns", "heartbeatns",
// "transfergray"), the service instances last read from ZooKeeper, and the two
// fetches that fill it.
//
// One process-wide container lives for the whole process. Fetches store their
// result whole through `SetNameBatch` (exclusive side of the container's
// reader-writer lock); readers take the shared side and get copies or single
// values, so the lock is never held while ZooKeeper is read. Records of
// vanished instances stay in `MapNNC` unreferenced; only the per-name lists
// change. Any number of fetches and readers may run at once; each fetch
// replaces its name's list whole, and the later store wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "quillon/utils/nameservice/name_node_content.h"

namespace quillon::nameservice {

// One instance address as GetInstance hands it out.
struct Instance {
  std::string ip;
  int64_t port = 0;
};

class NameContainer {
 public:
  // Replaces the list of `shortName` whole (also by an empty one) and stores
  // each record under its instance path.
  void SetNameBatch(const std::string& shortName, const std::vector<std::string>& fullNames,
                    const std::vector<NameNodeContent>& nameNodes);
  // One instance drawn at random, or "shortname to zk node empty" /
  // "shortname length to zk node empty".
  common::Result<Instance> GetName(const std::string& shortName) const;
  // Copies of all records of the name, in stored order; the same two errors.
  common::Result<std::vector<NameNodeContent>> GetNameBatch(const std::string& shortName) const;
  // A one-line dump of the container for the DEBUG line after each round.
  std::string String() const;

  // The watched fetch: reads the children of `fullName` with a children
  // watch, decodes each child's record (skipping, with an ERROR line, a child
  // that cannot be read or decoded), replaces the list of `shortName` and
  // starts the watcher task that fetches again when the watch fires. While
  // no server of `connStr` lets a session be established it waits in
  // reConnect without limit; an invalid connect string, an invalid or missing
  // path and a connection lost while the children's records are read fail
  // the fetch and leave the name as it was; in the last case the watcher is
  // still started on the watch that was set, so the chain goes on.
  common::Error FetchZkName(const std::string& connStr, const std::string& shortName,
                            const std::string& fullName);
  // The unwatched fetch: the same read without watch, watcher or waiting.
  common::Error FetchZkListName(const std::string& connStr, const std::string& shortName,
                                const std::string& fullName);

 private:
  mutable common::SharedMutex mu_;
  std::map<std::string, NameNodeContent> MapNNC AGENT_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> MapNameValues AGENT_GUARDED_BY(mu_);
};

// The process-wide container.
NameContainer& nameContainer();

// One instance of the name, or nothing (the failure is logged at ERROR).
std::optional<Instance> GetInstance(const std::string& shortname);
// All instances of the name, in stored order.
common::Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname);

}  // namespace quillon::nameservice
