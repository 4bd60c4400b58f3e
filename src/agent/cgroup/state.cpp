#include "agent/cgroup/state.h"

#include <cstdlib>

#include "agent/cgroup/cgroup.h"
#include "common/base/hostpath.h"

namespace agent::cgroup {

namespace detail {

State& state() {
  static State& s = *new State;
  return s;
}

namespace {
std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

std::string mountTablePath() {
  std::string p;
  {
    std::lock_guard lock(state().mu);
    p = state().mountTable;
  }
  if (p.empty()) p = fromEnv("AGENT_TEST_MOUNT_TABLE");
  if (p.empty()) p = common::HostPath("/proc/self/mounts");
  return p;
}

std::string cgroupRoot() {
  std::string r;
  {
    std::lock_guard lock(state().mu);
    r = state().root;
  }
  if (r.empty()) r = fromEnv("AGENT_TEST_CGROUP_ROOT");
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace detail

bool CGroupSwitch() {
  std::lock_guard lock(detail::state().mu);
  return detail::state().cgroupSwitch;
}

std::string CGroupDir() {
  std::lock_guard lock(detail::state().mu);
  return detail::state().dir;
}

std::string CGroupDirCpu() {
  std::lock_guard lock(detail::state().mu);
  return detail::state().dirCpu;
}

std::string CGroupDirMem() {
  std::lock_guard lock(detail::state().mu);
  return detail::state().dirMem;
}

void SetUnameForTest(std::function<common::Result<std::string>()> release) {
  std::lock_guard lock(detail::state().mu);
  detail::state().uname = std::move(release);
}

void SetMountTableForTest(std::string path) {
  std::lock_guard lock(detail::state().mu);
  detail::state().mountTable = std::move(path);
}

void SetCGroupRootForTest(std::string root) {
  std::lock_guard lock(detail::state().mu);
  detail::state().root = std::move(root);
}

void SetPriorityCallForTest(std::function<common::Error(int, int)> call) {
  std::lock_guard lock(detail::state().mu);
  detail::state().priorityCall = std::move(call);
}

void ResetForTest() {
  {
    std::lock_guard lock(detail::state().mu);
    auto& s = detail::state();
    s.cgroupSwitch = true;
    s.dir.clear();
    s.dirCpu.clear();
    s.dirMem.clear();
  }
  sys::SetReleaseVersion("");
}

}  // namespace agent::cgroup
