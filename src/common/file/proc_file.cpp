/*
 * Whole-file reads by path into a buffer the ProcFile keeps. When the file lies on procfs, its
 * descriptor stays open, so later reads reread it with pread from offset 0 instead of reopening
 * it. Each read resolves the path through common::HostPath. A change in that path, or a held
 * descriptor that fails, closes the descriptor, and the file is opened afresh. The returned view
 * points into buf_ and is overwritten by the next read.
 */
#include "common/file/proc_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/hostpath.h"

namespace common::file {

namespace {

// The whole content read from offset 0 into buf (grown as needed); the length
// read, or -1 with errno set.
ssize_t readWhole(int fd, std::string& buf) {
  if (buf.empty()) buf.resize(4096);
  size_t len = 0;
  for (;;) {
    // The buffer starts at 4096 bytes and doubles when full. A 10000-byte file reads 4096, grows
    // to 8192, fills it, grows to 16384, reads 1808 more, then gets 0.
    if (len == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::pread(fd, buf.data() + len, buf.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return static_cast<ssize_t>(len);
    len += static_cast<size_t>(n);
  }
}

bool onProcfs(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {}

ProcFile::~ProcFile() { closeLocked(); }

void ProcFile::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  opened_.clear();
}

bool ProcFile::HeldForTest() {
  common::MutexLock lock(mu_);
  return fd_ >= 0;
}

common::Result<std::string_view> ProcFile::readLocked() {
  const std::string full = common::HostPath(path_);
  // A different resolved path means the held descriptor is for another file.
  if (fd_ >= 0 && full != opened_) closeLocked();
  if (fd_ >= 0) {
    ssize_t n = readWhole(fd_, buf_);
    if (n >= 0) return std::string_view(buf_.data(), static_cast<size_t>(n));
    // A held descriptor that fails is dropped; the path is opened afresh.
    closeLocked();
  }
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error("open " + full + ": " + std::strerror(errno));
  ssize_t n = readWhole(fd, buf_);
  if (n < 0) {
    int err = errno;
    ::close(fd);
    return common::Error("read " + full + ": " + std::strerror(err));
  }
  // Only procfs descriptors are held; any other file is reopened on each read.
  if (onProcfs(fd)) {
    fd_ = fd;
    opened_ = full;
  } else {
    ::close(fd);
  }
  return std::string_view(buf_.data(), static_cast<size_t>(n));
}

}  // namespace common::file
