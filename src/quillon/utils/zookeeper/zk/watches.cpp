/*
 * Packs the watches still held into set-watches requests bounded by setWatchesLimit, and tells
 * which watch kinds a notification releases. An empty watch list yields no request; each request
 * starts at kEmptySize bytes and grows by each path's length plus 4.
 */
#include "quillon/utils/zookeeper/zk/watches.h"

#include "quillon/utils/zookeeper/zk/types.h"

namespace quillon::zk {

std::vector<setWatchesRequest> buildSetWatches(const std::vector<watchPathType>& watches,
                                               int64_t relativeZxid) {
  // Header (8-byte zxid, three 4-byte counts) plus the length and bytes of
  // every path.
  constexpr size_t kEmptySize = 28;
  std::vector<setWatchesRequest> out;
  size_t size = 0;
  for (const watchPathType& w : watches) {
    size_t add = 4 + w.path.size();
    // Opens a request for the first watch and whenever this path would pass the limit; a path
    // longer than the limit by itself still gets a request of its own.
    if (out.empty() || size + add > setWatchesLimit) {
      out.emplace_back();
      out.back().RelativeZxid = relativeZxid;
      size = kEmptySize;
    }
    setWatchesRequest& req = out.back();
    switch (w.wType) {
      case watchTypeData:
        req.DataWatches.push_back(w.path);
        break;
      case watchTypeExist:
        req.ExistWatches.push_back(w.path);
        break;
      case watchTypeChild:
        req.ChildWatches.push_back(w.path);
        break;
    }
    size += add;
  }
  return out;
}

std::vector<watchType> releasedWatchKinds(int32_t eventType) {
  switch (eventType) {
    case EventNodeCreated:
      return {watchTypeExist};
    case EventNodeDeleted:
    case EventNodeDataChanged:
      return {watchTypeExist, watchTypeData, watchTypeChild};
    case EventNodeChildrenChanged:
      return {watchTypeChild};
    // Session and not-watching events, and unknown types, release no watch.
    default:
      return {};
  }
}

}  // namespace quillon::zk
