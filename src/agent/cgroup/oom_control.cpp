#include <chrono>

#include "agent/cgroup/cgroup.h"
#include "common/base/random.h"
#include "quillon/log/log.h"

namespace agent::cgroup {

sys::RunResult cmdRunWithTimeout(const std::shared_ptr<sys::Child>& cmd,
                                 std::chrono::nanoseconds timeout, int64_t jobId) {
  return sys::CmdRunWithTimeout(cmd, timeout, jobId);
}

void CloseOOMControl(const std::string& filePath) {
  int64_t jobId = common::RandInt(1000);
  // The text is what the log lines show; the shell gets the path as its first
  // positional argument, so no character of the path is shell syntax.
  const std::string cmd = "echo 1 > " + filePath;
  auto child = sys::Child::Start(
      sys::Command{"sh", {"-c", "echo 1 > \"$1\"", "sh", filePath}, false, false});
  sys::RunResult r = cmdRunWithTimeout(child, std::chrono::seconds(3), jobId);
  if (r.TimedOut) {
    quillon::log::ERRORF("[cgroup][CloseOOMControl] exec cmd:%s timeout, killed", cmd);
  }
  // After a time-out this is the kill's own failure, if any.
  if (!r.Err.ok()) {
    quillon::log::ERRORF("[cgroup][CloseOOMControl] exec cmd:%s failed, error:%s", cmd,
                         r.Err.message());
  }
}

}  // namespace agent::cgroup
