#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/cgroup/state.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::cgroup {

namespace {

// The ids of the process's threads. Linux keeps a nice value per thread, so
// setting the process id alone would leave every other running thread (the
// collectors, the senders) at the old priority.
std::vector<int> threadIds(int pid) {
  std::string dir =
      pid == ::getpid() ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  std::vector<int> ids;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return ids;
  while (dirent* e = ::readdir(d)) {
    if (auto id = common::ParseInt64(e->d_name); id && *id > 0)
      ids.push_back(static_cast<int>(*id));
  }
  ::closedir(d);
  return ids;
}

common::Error setThreadPriority(int tid, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
    return common::Error(sys::ErrnoText(errno));
  }
  return {};
}

}  // namespace

void SetPriority(int pid, int nice) {
  std::function<common::Error(int, int)> call;
  {
    common::MutexLock lock(detail::state().mu);
    call = detail::state().priorityCall;
  }
  if (!call) call = setThreadPriority;

  std::vector<int> ids = threadIds(pid);
  if (ids.empty()) ids.push_back(pid);
  common::Error first;
  for (int tid : ids) {
    common::Error err = call(tid, nice);
    // A thread that ended since the listing is no failure.
    bool gone = tid != pid && err.message() == sys::ErrnoText(ESRCH);
    if (!err.ok() && !gone && first.ok()) first = err;
  }
  if (!first.ok()) {
    quillon::log::ERRORF("[cgroup][SetPriority] set nice error:%v\n", first);
    return;
  }
  quillon::log::INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

}  // namespace agent::cgroup
