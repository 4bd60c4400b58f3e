// The package's process-wide state and test seams, shared by its files.
// Written by the start-up steps (one thread); the mutex lets other tasks read
// the group paths afterwards.
#pragma once

#include <functional>
#include <string>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace agent::cgroup::detail {

struct State {
  common::Mutex mu;
  bool cgroupSwitch AGENT_GUARDED_BY(mu) = true;
  std::string dir AGENT_GUARDED_BY(mu), dirCpu AGENT_GUARDED_BY(mu), dirMem AGENT_GUARDED_BY(mu);

  std::function<common::Result<std::string>()> uname AGENT_GUARDED_BY(mu);
  std::string mountTable AGENT_GUARDED_BY(mu);
  std::string root AGENT_GUARDED_BY(mu);
  std::function<common::Error(int, int)> priorityCall AGENT_GUARDED_BY(mu);
};

State& state();

// The mount table to read: the test path, AGENT_TEST_MOUNT_TABLE, or the
// host's /proc/self/mounts.
std::string mountTablePath();
// The directory in front of every group path: the test root,
// AGENT_TEST_CGROUP_ROOT, or none.
std::string cgroupRoot();

// Opens `path` for writing (created 0644, truncated) and writes `content` in
// one write, as the cgroup files want it.
common::Error writeFile(const std::string& path, const std::string& content);
// Creates `dir` and its missing parents with mode 0777.
common::Error mkdirAll(const std::string& dir);

}  // namespace agent::cgroup::detail
