/*
 * Holds the cgroup package's process-wide State behind one mutex. Locked getters read the switch
 * and the group directories, and setters install test seams. mountTablePath and cgroupRoot resolve
 * their paths in a fixed order: a value set by a test wins over an environment variable, which
 * wins over the default. ResetForTest puts the switch and directories back to their start values
 * but leaves the seams in place.
 */
#include "agent/cgroup/state.h"

#include <cstdlib>

#include "agent/cgroup/cgroup.h"
#include "common/base/hostpath.h"

namespace agent::cgroup {

namespace detail {

State& state() {
  // The State is allocated once and never deleted, so it stays usable by code that runs during
  // process exit. Initialising a function-local static is thread-safe, so concurrent first calls
  // still create only one State.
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
    common::MutexLock lock(state().mu);
    p = state().mountTable;
  }
  // The lock is released before getenv and HostPath run, so neither runs while the mutex is held.
  if (p.empty()) p = fromEnv("AGENT_TEST_MOUNT_TABLE");
  if (p.empty()) p = common::HostPath("/proc/self/mounts");
  return p;
}

std::string cgroupRoot() {
  std::string r;
  {
    common::MutexLock lock(state().mu);
    r = state().root;
  }
  // Trailing slashes are stripped after the choice is made: "/tmp/cg/" becomes "/tmp/cg", and a
  // root of "/" becomes empty, which means no prefix.
  if (r.empty()) r = fromEnv("AGENT_TEST_CGROUP_ROOT");
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace detail

bool CGroupSwitch() {
  common::MutexLock lock(detail::state().mu);
  return detail::state().cgroupSwitch;
}

std::string CGroupDir() {
  common::MutexLock lock(detail::state().mu);
  return detail::state().dir;
}

std::string CGroupDirCpu() {
  common::MutexLock lock(detail::state().mu);
  return detail::state().dirCpu;
}

std::string CGroupDirMem() {
  common::MutexLock lock(detail::state().mu);
  return detail::state().dirMem;
}

void SetUnameForTest(std::function<common::Result<std::string>()> release) {
  common::MutexLock lock(detail::state().mu);
  detail::state().uname = std::move(release);
}

void SetMountTableForTest(std::string path) {
  common::MutexLock lock(detail::state().mu);
  detail::state().mountTable = std::move(path);
}

void SetCGroupRootForTest(std::string root) {
  common::MutexLock lock(detail::state().mu);
  detail::state().root = std::move(root);
}

void SetPriorityCallForTest(std::function<common::Error(int, int)> call) {
  common::MutexLock lock(detail::state().mu);
  detail::state().priorityCall = std::move(call);
}

void ResetForTest() {
  {
    auto& s = detail::state();
    common::MutexLock lock(s.mu);
    // Only the switch and the directories are reset; the uname, mount-table, root and priority
    // seams keep whatever a test installed.
    s.cgroupSwitch = true;
    s.dir.clear();
    s.dirCpu.clear();
    s.dirMem.clear();
  }
  // The release version is cleared after the lock has been released.
  sys::SetReleaseVersion("");
}

}  // namespace agent::cgroup
