// Watch bookkeeping of the client: the kinds of watch, the key of the watch
// table, and the packing of the watches still held into set-watches requests
// after a reconnection. Pure values and functions; the table itself lives in
// the client under its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "quillon/utils/zookeeper/zk/records.h"

namespace quillon::zk {

enum watchType : int32_t {
  watchTypeData = 0,
  watchTypeExist = 1,
  watchTypeChild = 2,
};

struct watchPathType {
  std::string path;
  watchType wType = watchTypeData;
  bool operator<(const watchPathType& o) const {
    return std::tie(path, wType) < std::tie(o.path, o.wType);
  }
  bool operator==(const watchPathType& o) const = default;
};

// A set-watches request may carry this many bytes of paths and counts.
inline constexpr size_t setWatchesLimit = 128 * 1024;

// Packs the watches into requests of at most `setWatchesLimit` bytes each,
// in the order given, every request relative to `relativeZxid`.
std::vector<setWatchesRequest> buildSetWatches(const std::vector<watchPathType>& watches,
                                               int64_t relativeZxid);

// The watch kinds that a notification of this type releases.
std::vector<watchType> releasedWatchKinds(int32_t eventType);

}  // namespace quillon::zk
