#include "agent/toolkits/sys/proc/process_percent.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <unordered_set>

#include "agent/toolkits/sys/fields.h"
#include "common/base/error.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

bool startsWithDigit(const char* name) { return name[0] >= '0' && name[0] <= '9'; }

// The entries of `dir` that begin with a digit, or errno of the failed opening
// or reading.
int digitEntries(const std::string& dir, std::unordered_set<std::string>* out,
                 std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!startsWithDigit(e->d_name)) continue;
    if (out) out->emplace(e->d_name);
    if (names) names->emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  return err;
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
  std::vector<std::string> pids;
  if (int err = digitEntries(proc, nullptr, &pids); err != 0) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return common::Error("open " + proc + ": " + ErrnoText(err));
  }
  std::unordered_set<std::string> tasks;
  for (const auto& pid : pids) {
    const std::string dir = proc + pid + "/task";
    if (int err = digitEntries(dir, &tasks, nullptr); err != 0) {
      // The process ended after /proc was listed.
      struct stat st {};
      if (::stat((proc + pid).c_str(), &st) != 0) continue;
      log::ERRORF("[sys][ProcessPercentThread] read file %s error", dir);
      return common::Error("open " + dir + ": " + ErrnoText(err));
    }
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  p.UsedPercent = p.Count * 100 / *pidMax;
  return p;
}

}  // namespace agent::sys
