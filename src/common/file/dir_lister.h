// Listing of directories through getdents64 into one buffer that the lister
// keeps, for walks that list many directories in one go (/proc and every
// /proc/<pid>/task, each run): no DIR object with its own buffer per
// directory, and no copy of a name, so a walk allocates nothing per
// directory or per entry.
//
// The directory is given as a descriptor that the caller opened (usually
// with `OpenDirAt`, relative to a descriptor of a parent directory, which
// saves the lookup of the parent's path) and closes. A DirLister is not
// thread-safe: each walk uses its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace common::file {

// openat(dirFd, path) of a directory, as opendir opens one (read-only,
// close-on-exec); AT_FDCWD for a path relative to the working directory.
// The descriptor, or -1 with errno set.
int OpenDirAt(int dirFd, const char* path);

class DirLister {
 public:
  DirLister();
  DirLister(const DirLister&) = delete;
  DirLister& operator=(const DirLister&) = delete;

  // Calls f(name) for every entry of the directory open as `fd`, "." and ".."
  // included, in the order the directory gives them; the view is valid only
  // during the call. 0 once the end is reached, else the errno of the read
  // that failed (the entries before it were given).
  template <class F>
  int Each(int fd, F&& f) {
    for (;;) {
      long n = fill(fd);
      if (n <= 0) return static_cast<int>(-n);
      for (long off = 0; off < n;) {
        const Entry e = entryAt(static_cast<size_t>(off));
        f(e.name);
        off += static_cast<long>(e.reclen);
      }
    }
  }

 private:
  struct Entry {
    std::string_view name;
    size_t reclen;
  };
  // The next batch of entries: its length in bytes, 0 at the end, or -errno.
  long fill(int fd);
  Entry entryAt(size_t off) const;

  std::unique_ptr<char[]> buf_;
};

}  // namespace common::file
