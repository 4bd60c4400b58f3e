#include "agent/toolkits/sys/proc/process_percent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/toolkits/sys/fields.h"
#include "common/base/error.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/dir_lister.h"
#include "common/file/fd.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

using common::file::Fd;

bool startsWithDigit(std::string_view name) {
  return !name.empty() && name[0] >= '0' && name[0] <= '9';
}

// The distinct names of the task entries. Real task ids are decimal numbers
// without leading zeros, kept as integers (sorted and made unique at the
// end); any other name (a test tree may hold one) is kept as text, so that
// two entries count once exactly when their names are the same.
class TaskIds {
 public:
  void Add(std::string_view name) {
    uint64_t v = 0;
    if (canonical(name, &v)) {
      ids_.push_back(v);
    } else {
      others_.emplace(name);
    }
  }
  size_t Count() {
    std::sort(ids_.begin(), ids_.end());
    return static_cast<size_t>(std::unique(ids_.begin(), ids_.end()) - ids_.begin()) +
           others_.size();
  }

 private:
  static bool canonical(std::string_view s, uint64_t* out) {
    // Up to 19 digits always fit in 64 bits.
    if (s.empty() || s.size() > 19 || (s[0] == '0' && s.size() > 1)) return false;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
  }

  std::vector<uint64_t> ids_;
  std::unordered_set<std::string> others_;
};

// The entries of the directory open as `fd` that begin with a digit, given
// to f; errno of the failed reading, else 0.
template <class F>
int digitEntries(common::file::DirLister& lister, int fd, F&& f) {
  return lister.Each(fd, [&f](std::string_view name) {
    if (startsWithDigit(name)) f(name);
  });
}

}  // namespace

common::Result<Process> ProcessPercentThread() {
  namespace log = quillon::log;
  auto maxText = common::file::ToTrimString(common::HostPath("/proc/sys/kernel/pid_max"));
  if (!maxText.ok()) return maxText.error();
  auto pidMax = common::ParseDouble(*maxText);
  if (!pidMax) return NumberError(*maxText);
  // A share of a pid space of 0 would be an infinity.
  if (!(*pidMax > 0)) return common::Error("pid_max " + *maxText + " is not above 0");

  const std::string proc = common::HostPath("/proc/");
  common::file::DirLister lister;
  // The process entries, each ended by a NUL, as /proc listed them: the whole
  // list is taken before any task directory is read.
  std::string pids;
  Fd procDir(common::file::OpenDirAt(AT_FDCWD, proc.c_str()));
  int err = procDir.get() < 0 ? errno : digitEntries(lister, procDir.get(), [&](auto name) {
    pids.append(name);
    pids.push_back('\0');
  });
  if (err != 0) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return common::Error("open " + proc + ": " + ErrnoText(err));
  }
  TaskIds tasks;
  std::string task;  // "<pid>/task", relative to /proc
  for (size_t at = 0; at < pids.size();) {
    const std::string_view pid(pids.data() + at);
    at += pid.size() + 1;
    task.assign(pid);
    task += "/task";
    Fd dir(common::file::OpenDirAt(procDir.get(), task.c_str()));
    err = dir.get() < 0 ? errno : digitEntries(lister, dir.get(), [&tasks](std::string_view name) {
      tasks.Add(name);
    });
    if (err != 0) {
      // The process ended after /proc was listed. (The NUL after the name
      // ends it as a C string.)
      struct stat st {};
      if (::fstatat(procDir.get(), pid.data(), &st, 0) != 0) continue;
      const std::string dir = proc + task;
      log::ERRORF("[sys][ProcessPercentThread] read file %s error", dir);
      return common::Error("open " + dir + ": " + ErrnoText(err));
    }
  }
  Process p;
  p.Count = static_cast<double>(tasks.Count());
  p.UsedPercent = p.Count * 100 / *pidMax;
  return p;
}

}  // namespace agent::sys
