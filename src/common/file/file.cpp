/*
 * Whole-file reads, directory listing, recursive directory creation and line reading, each
 * reporting failure as a Result or Error whose text names the operation and the path. ToString and
 * ListDir go through stdio and DIR, ReadRegularFile through a raw descriptor with a size bound,
 * and LineReader reads either an in-memory string or a FILE* under one lock per line.
 */
#include "common/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common::file {

bool IsExist(const std::string& fp) {
  struct stat st {};
  return ::stat(fp.c_str(), &st) == 0;
}

common::Result<std::string> ToString(const std::string& filePath) {
  // The "e" in the mode is glibc's flag for opening close-on-exec.
  std::FILE* f = std::fopen(filePath.c_str(), "rbe");
  if (!f) return common::ErrnoError("open", filePath, errno);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f);
  // errno is saved before fclose, which may change it.
  int err = errno;
  std::fclose(f);
  if (bad) return common::ErrnoError("read", filePath, err);
  return out;
}

common::Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::ErrnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return common::ErrnoError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return common::ErrnoError("read", path, EISDIR);
    return common::Error("read " + path + ": not a regular file");
  }
  auto tooLarge = [&] {
    return common::Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
  };
  // The size is checked before any read: with maxBytes 1024 a file of 2000 bytes is refused
  // unread.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return common::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > maxBytes) {
      ::close(fd);
      return tooLarge();
    }
  }
  ::close(fd);
  return out;
}

common::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return common::ErrnoError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return common::ErrnoError("readdirent", dir, err);
  return names;
}

common::Error MakeDirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return common::ErrnoError("mkdir", dir, ENOTDIR);
  }
  // The parent is made first: "/a/b/c" recurses on "/a/b", then "/a", whose slash at 0 stops it.
  // Hence "/a" is made first.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (common::Error err = MakeDirAll(dir.substr(0, slash), mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  int err = errno;
  // A directory made by another process between stat and mkdir reads as EEXIST and counts as
  // success.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return common::ErrnoError("mkdir", dir, err);
}

common::Result<std::string> ToTrimString(const std::string& filePath) {
  auto r = ToString(filePath);
  if (!r.ok()) return r;
  const char* ws = " \t\n\r\v\f";
  std::string& s = *r;
  size_t b = s.find_first_not_of(ws);
  // An empty or all-white file gives an empty string.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  // For "  ab\n": b is 2 and e is 3, so substr(2, 2) gives "ab".
  return s.substr(b, e - b + 1);
}

common::Result<std::string> LineReader::ReadLine() {
  std::string line;
  bool any = false;
  if (mem_) {
    // In-memory mode: once pos_ passes the end of text_, each call reports EOF.
    if (pos_ >= text_.size()) {
      eof_ = true;
      return common::Error(kEOF);
    }
    size_t nl = text_.find('\n', pos_);
    if (nl == std::string::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      // The "\r" is dropped only before a "\n"; a last line without a line end keeps it.
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return line;
  }
  // One lock for the whole line instead of one per byte.
  ::flockfile(f_);
  int c;
  while ((c = getc_unlocked(f_)) != EOF) {
    // `any` tells an empty line ("\n", returned as "") from the end of input.
    any = true;
    if (c == '\n') {
      ::funlockfile(f_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(static_cast<char>(c));
  }
  // errno is taken before funlockfile can change it.
  int err = errno;
  bool failed = std::ferror(f_) != 0;
  ::funlockfile(f_);
  // Bytes before a read error come back first, as a last line; the error
  // follows on the next call.
  if (!any) {
    // An error is returned only when this call read no byte. The bytes of a failed line came back
    // on the call before.
    if (failed) return common::Error(common::ErrnoText(err));
    eof_ = true;
    return common::Error(kEOF);
  }
  return line;
}

}  // namespace common::file
