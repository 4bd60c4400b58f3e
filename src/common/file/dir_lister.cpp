#include "common/file/dir_lister.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace common::file {

namespace {

// What readdir reads in one go as well; a /proc/<pid>/task of a few hundred
// threads fits in one batch.
constexpr size_t kBufSize = 32 * 1024;

}  // namespace

int OpenDirAt(int dirFd, const char* path) {
  int fd;
  do {
    fd = ::openat(dirFd, path, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

DirLister::DirLister() : buf_(new char[kBufSize]) {}

long DirLister::fill(int fd) {
  for (;;) {
    ssize_t n = ::getdents64(fd, buf_.get(), kBufSize);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // As readdir: a directory removed under an open descriptor reads as
    // ended.
    if (errno == ENOENT) return 0;
    return -static_cast<long>(errno);
  }
}

DirLister::Entry DirLister::entryAt(size_t off) const {
  dirent64 d;
  const char* rec = buf_.get() + off;
  // The record may sit at any 8-byte offset in the buffer; only its head is
  // copied out, the name is read in place.
  std::memcpy(&d, rec, offsetof(dirent64, d_name));
  const char* name = rec + offsetof(dirent64, d_name);
  return Entry{std::string_view(name, std::strlen(name)), d.d_reclen};
}

}  // namespace common::file
