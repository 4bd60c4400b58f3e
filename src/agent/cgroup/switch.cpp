/*
 * Decides at start-up whether cgroup limits apply. It takes the kernel release from the test seam
 * when one is installed, otherwise from uname(2), and records it with sys::SetReleaseVersion. A
 * 2.6 kernel turns the switch off. When the release cannot be read, the error is logged and the
 * switch keeps its current value.
 */
#include <sys/utsname.h>

#include <cerrno>

#include "agent/cgroup/cgroup.h"
#include "agent/cgroup/state.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"

namespace agent::cgroup {

namespace {
common::Result<std::string> kernelRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return common::Error(sys::ErrnoText(errno));
  return std::string(u.release);
}
}  // namespace

void SetCGroupSwitch() {
  std::function<common::Result<std::string>()> uname;
  {
    common::MutexLock lock(detail::state().mu);
    // Copying the seam out lets it run without holding the mutex.
    uname = detail::state().uname;
  }
  auto release = uname ? uname() : kernelRelease();
  if (!release.ok()) {
    quillon::log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %v\n", release.error());
    return;
  }
  sys::SetReleaseVersion(*release);
  // A prefix test: "2.6.32-754.el6" turns cgroups off, while "3.10.0" or "2.60" would not match
  // "2.6" followed by anything other than… in fact "2.60" does match, since only the first three
  // characters are compared.
  if (release->starts_with("2.6")) {
    {
      common::MutexLock lock(detail::state().mu);
      detail::state().cgroupSwitch = false;
    }
    quillon::log::StdPrintf("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n",
                            *release);
    return;
  }
  quillon::log::StdPrintf("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n",
                          *release);
}

}  // namespace agent::cgroup
