// The file-system collector.
//
// `DfMetrics` reports the space and inodes of every mounted file system that
// the configured lists let through (sys::ListMountPoint), tagged with its
// device and mount point: used and free bytes and their shares, the read-only
// flag, and, when the file system counts inodes, the inode figures. File
// systems without blocks (tmpfs, proc and the like) give nothing. The eight
// file-system gauge families are set only for file systems that count
// inodes. A file system whose statistics cannot be read is logged and
// skipped. When nothing is reported it returns no list. Stateless; runs in
// its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"
#include "agent/toolkits/sys/proc/mounts.h"

namespace agent::funcs {

std::optional<MetricList> DfMetrics();

// The file-system lists of the current configuration record, read anew at
// every call (a reload takes effect at the next collection).
sys::MountLists ConfiguredMountLists();

}  // namespace agent::funcs
