// The runner of the shell probes.
//
// `RunProbe` runs one command text as "sh" "-c" text in a process group of its
// own under the timed runner, with a job id drawn from 0 to 999, and logs at
// ERROR "[sys][<who>] exec cmd:<text> timeout, killed" when the limit passed
// and "[sys][<who>] exec cmd:<text> failed, error:<error>" when the run (or
// the kill after a time-out) failed. A run that timed out and whose group was
// killed without an error keeps the output collected up to the kill.
//
// The command text reaches the shell as it is: callers build it only from
// fixed text and numbers they have parsed themselves.
//
// Tests replace the part that starts and waits for the child with
// `SetProbeRunnerForTest`, so that the probes read fixture outputs; the log
// lines are written either way. Thread-safe; the replacement must be set
// before the probes run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

struct ProbeRun {
  std::string Out;    // standard output
  common::Error Err;  // the wait result, or the kill's error after a time-out
  bool TimedOut = false;
};

ProbeRun RunProbe(std::string_view who, const std::string& cmd, std::chrono::nanoseconds limit);

using ProbeRunner = std::function<ProbeRun(const std::string& cmd, std::chrono::nanoseconds limit)>;
// nullptr restores the real runner.
void SetProbeRunnerForTest(ProbeRunner r);

}  // namespace agent::sys
