// The name container: per short name ("transferns", "heartbeatns",
// "transfergray"), the service instances last read from ZooKeeper.
//
// One process-wide container lives for the whole process. Fetches store their
// result whole through `SetNameBatch` (exclusive side of the container's
// reader-writer lock); readers take the shared side and get copies or single
// values, so the lock is never held while ZooKeeper is read. Records of
// vanished instances stay in `MapNNC` unreferenced; only the per-name lists
// change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace quillon::nameservice {

// An instance record: the decoded node data of one service instance.
struct NameNodeContent {
  std::optional<std::string> ip;
  std::optional<uint32_t> port;
  std::optional<std::string> reserved;

  std::string GetIp() const { return ip.value_or(""); }
  uint32_t GetPort() const { return port.value_or(0); }
  std::string GetReserved() const { return reserved.value_or(""); }
};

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

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, NameNodeContent> MapNNC;
  std::map<std::string, std::vector<std::string>> MapNameValues;
};

// The process-wide container.
NameContainer& nameContainer();

// One instance of the name, or nothing (the failure is logged at ERROR).
std::optional<Instance> GetInstance(const std::string& shortname);
// All instances of the name, in stored order.
common::Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname);

}  // namespace quillon::nameservice
