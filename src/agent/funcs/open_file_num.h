// The open-file collector.
//
// `OpenFileNum` reports the file handles the kernel has allocated
// (/proc/sys/fs/file-nr), the limit on them, and their share of it: the limit
// is the smaller of the kernel's /proc/sys/fs/file-max and the hard nofile
// limit for all users in /etc/security/limits.conf (file-max alone when that
// file sets none). Every failure, a missing limits.conf or a limit that is
// not above 0 included, is logged at ERROR and gives no list for that run.
// Stateless; runs in its collector task.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/metric_value.h"
#include "common/base/error.h"

namespace agent::funcs {

// The line modes of getSysOpenFileStat.
inline constexpr int singleLine = 0;  // the fields of the first line
inline constexpr int multiLine = 1;   // the fields of the first "* hard nofile N" line

// The fields of a line of `path`: in `multiLine` mode LimitUnable() when no
// line qualifies; "bad mode" for an empty file in `singleLine` mode and for
// any other mode.
common::Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

std::optional<MetricList> OpenFileNum();

}  // namespace agent::funcs
