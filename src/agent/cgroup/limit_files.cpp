/*
 * Creates a cgroup directory with any missing parents and writes control values into it. The CPU
 * group gets its period and then its quota; the memory group gets its limit, and then its OOM
 * killer is switched off. Each chain stops at its first failure and logs it, so a later file is
 * never written after an earlier one failed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/cgroup/cgroup.h"
#include "agent/cgroup/state.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "quillon/log/log.h"

namespace agent::cgroup {

namespace detail {

common::Error writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Error("open " + path + ": " + sys::ErrnoText(errno));
  // A control file takes its value in one write; the kernel answers a bad
  // value on that write.
  ssize_t n = ::write(fd, content.data(), content.size());
  // errno is saved before close, which may overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return common::Error("write " + path + ": " + sys::ErrnoText(err));
  // A write shorter than the value counts as a failure and is not retried.
  if (static_cast<size_t>(n) != content.size()) {
    return common::Error("write " + path + ": short write");
  }
  return {};
}

common::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::Error("mkdir " + dir + ": not a directory");
  }
  // Trailing slashes are ignored when finding the parent. For example, "/a/b/" gives end 4 and
  // slash 2, so "/a" is made first; for "/a" the slash is at 0, so the recursion stops at the
  // root.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash)); !err.ok()) return err;
  }
  // The mode 0777 is reduced by the process umask.
  if (::mkdir(dir.c_str(), 0777) != 0) {
    int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return common::Error("mkdir " + dir + ": " + sys::ErrnoText(err));
  }
  return {};
}

}  // namespace detail

void LimitCpu(const std::string& dir, const std::string& cfsPeriodUs,
              const std::string& cfsQuotaUs) {
  if (auto err = detail::mkdirAll(dir); !err.ok()) {
    quillon::log::ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir, err.message());
    return;
  }
  if (auto err = detail::writeFile(dir + "/cpu.cfs_period_us", cfsPeriodUs); !err.ok()) {
    quillon::log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", err);
    return;
  }
  if (auto err = detail::writeFile(dir + "/cpu.cfs_quota_us", cfsQuotaUs); !err.ok()) {
    quillon::log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", err);
  }
}

void LimitMem(const std::string& dir, const std::string& memBytes) {
  if (auto err = detail::mkdirAll(dir); !err.ok()) {
    quillon::log::ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir, err.message());
    return;
  }
  if (auto err = detail::writeFile(dir + "/memory.limit_in_bytes", memBytes); !err.ok()) {
    quillon::log::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", err);
    return;
  }
  // Reached only when the memory limit was written.
  CloseOOMControl(dir + "/memory.oom_control");
}

}  // namespace agent::cgroup
