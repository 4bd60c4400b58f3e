// The count of the host's threads and their share of the pid space.
//
// `ProcessPercentThread` reads /proc/sys/kernel/pid_max and the task
// directory of every process (through the host root). A process that ends
// between the listing of /proc and the listing of its task directory is
// passed over; a failure to list /proc itself, or a task directory that
// exists but cannot be listed, fails the count. Stateless and thread-safe.
#pragma once

#include "common/base/error.h"

namespace agent::sys {

struct Process {
  double Count = 0;        // distinct task ids
  double UsedPercent = 0;  // Count * 100 / pid_max
};

common::Result<Process> ProcessPercentThread();

}  // namespace agent::sys
