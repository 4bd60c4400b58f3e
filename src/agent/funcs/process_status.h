// The host's processes by state, and its threads against the pid space.
//
// `ProcessStatus` counts the processes in the states R, D, S and Z (kernel
// threads, the children of pid 2, left out; other states counted and not
// reported). `ProcessPercent` reports the number of threads and their share
// of pid_max. Processes that end while they are read are passed over.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "agent/funcs/metric_value.h"
#include "agent/toolkits/sys/proc/process.h"
#include "common/base/error.h"

namespace agent::funcs {

// The first letter of the state of a read stat line, or the read's error.
common::Result<std::string> processStatus(const common::Result<sys::ProcStatLine>& p);
// True when the parent pid could be read and is 2.
bool isKernelProcess(const common::Result<sys::ProcStatLine>& p);

std::optional<MetricList> ProcessStatus();
std::optional<MetricList> ProcessPercent();

}  // namespace agent::funcs
