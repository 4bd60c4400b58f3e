/*
 * Waits for a started child up to a limit; when the limit passes first, it logs and SIGKILLs the
 * child's process group and reports the kill's outcome.
 */
#include "agent/toolkits/sys/exec/cmd_timeout.h"

#include <signal.h>

#include "quillon/log/log.h"

namespace agent::sys {

RunResult CmdRunWithTimeout(const std::shared_ptr<Child>& cmd, std::chrono::nanoseconds timeout,
                            int64_t jobId) {
  // WaitFor has a value only when the child finished in time.
  if (auto done = cmd->WaitFor(timeout)) return {*done, false};

  quillon::log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:%s will be killed,jobid:%d",
                      cmd->Path(), jobId);
  common::Error err = cmd->KillGroup(SIGKILL);
  if (!err.ok()) {
    quillon::log::ERRORF("[plugins][CmdRunWithTimeout] kill process:%s failed, error:%s,jobid:%d",
                         cmd->Path(), err.message(), jobId);
  }
  return {err, true};
}

}  // namespace agent::sys
