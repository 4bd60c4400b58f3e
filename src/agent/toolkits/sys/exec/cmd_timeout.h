// The timed command runner.
//
// `CmdRunWithTimeout` waits for a child that the caller started through
// `Child::Start` (spawn.h) and, when the time limit passes first, kills the
// child's whole process group with SIGKILL, so that a pipeline or anything the
// child started in the background ends with it. It blocks the calling task
// only; runs of different callers are independent and may overlap.
//
// After a time-out the child's waiting task goes on until the child is reaped;
// output collected up to then stays readable through the child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/error.h"

namespace agent::sys {

struct RunResult {
  // In time: the child's wait result. Timed out: the kill's error, or none.
  common::Error Err;
  bool TimedOut = false;
};

// `jobId` only ties the time-out lines to their run.
RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& cmd, std::chrono::nanoseconds timeout,
                            int64_t jobId);

}  // namespace agent::sys
