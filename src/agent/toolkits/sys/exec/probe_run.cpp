#include "agent/toolkits/sys/exec/probe_run.h"

#include <mutex>

#include "agent/toolkits/sys/exec/cmd_timeout.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/random.h"
#include "quillon/log/log.h"

namespace agent::sys {

namespace {

std::mutex& runnerMu() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

ProbeRunner& runner() {
  static ProbeRunner& r = *new ProbeRunner;
  return r;
}

ProbeRun realRun(const std::string& cmd, std::chrono::nanoseconds limit) {
  int64_t jobId = common::RandInt(1000);
  auto child = Child::Start(Command{"sh", {"-c", cmd}, true, false});
  RunResult r = CmdRunWithTimeout(child, limit, jobId);
  if (r.TimedOut && r.Err.ok()) {
    // The group is gone; give the waiting task a moment to read what the
    // pipe still held. A grandchild that left the group may keep the pipe
    // open, so this wait is bounded.
    (void)child->WaitFor(std::chrono::seconds(1));  // result already known: killed
  }
  return ProbeRun{child->Stdout(), r.Err, r.TimedOut};
}

}  // namespace

void SetProbeRunnerForTest(ProbeRunner r) {
  std::lock_guard lock(runnerMu());
  runner() = std::move(r);
}

ProbeRun RunProbe(std::string_view who, const std::string& cmd, std::chrono::nanoseconds limit) {
  ProbeRunner r;
  {
    std::lock_guard lock(runnerMu());
    r = runner();
  }
  ProbeRun run = r ? r(cmd, limit) : realRun(cmd, limit);
  if (run.TimedOut) quillon::log::ERRORF("[sys][%s] exec cmd:%s timeout, killed", who, cmd);
  if (!run.Err.ok())
    quillon::log::ERRORF("[sys][%s] exec cmd:%s failed, error:%s", who, cmd, run.Err.message());
  return run;
}

}  // namespace agent::sys
