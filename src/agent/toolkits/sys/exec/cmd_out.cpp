/*
 * Runs a shell command through the timed runner and gives its standard output only when the run
 * ended in time without error.
 */
#include "agent/toolkits/sys/exec/cmd_out.h"

#include <chrono>

#include "agent/toolkits/sys/exec/cmd_timeout.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/random.h"
#include "quillon/log/log.h"

namespace agent::sys {

common::Result<std::string> getCmdOutBytes(const std::string& cmdStr) {
  // The job id only tags the runner's time-out log lines.
  int64_t jobId = common::RandInt(1000);
  auto child = Child::Start(Command{"sh", {"-c", cmdStr}, true, false});
  RunResult r = CmdRunWithTimeout(child, std::chrono::seconds(3), jobId);
  if (r.TimedOut) {
    quillon::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s timeout, killed", cmdStr);
    return common::Error("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!r.Err.ok()) {
    quillon::log::ERRORF("[sys][getCmdOutBytes] exec cmd:%s failed, error:%s", cmdStr,
                         r.Err.message());
    return common::Error("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  // Reached only after the wait returned ok, so both pipes were read to their end.
  return child->Stdout();
}

}  // namespace agent::sys
