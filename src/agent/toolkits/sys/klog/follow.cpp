#include "agent/toolkits/sys/klog/follow.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/base/error.h"
#include "quillon/log/log.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

// How much of a file's start is kept to tell a truncated and rewritten file
// from one that only grew.
constexpr size_t kPrefix = 4096;
// Files that took the name while the current one is still being read; a
// writer rotating faster than that is not followed file by file any more.
constexpr size_t kMaxQueued = 16;
// A buffer grown by a long line is given back once it is empty.
constexpr size_t kKeepCapacity = 256 << 10;

}  // namespace

FileFollower::FileFollower(std::string path, std::chrono::milliseconds poll)
    : path_(std::move(path)), poll_(poll) {
  size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    base_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    base_ = path_.substr(slash + 1);
  }
}

FileFollower::~FileFollower() {
  closeFile();
  for (const File& f : next_) ::close(f.fd);
  if (notify_ >= 0) ::close(notify_);
}

void FileFollower::closeFile() {
  if (cur_.fd >= 0) ::close(cur_.fd);
  cur_ = File{};
  offset_ = 0;
  prefix_.clear();
}

void FileFollower::startFile(const File& f) {
  cur_ = f;
  offset_ = 0;
  prefix_.clear();
  std::fprintf(stderr, "Opened %s\n", path_.c_str());
}

bool FileFollower::openFile() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      if (!waitingNoted_) std::fprintf(stderr, "Waiting for %s to appear...\n", path_.c_str());
      waitingNoted_ = true;
    } else if (!openErrorNoted_) {
      std::printf("open %s: %s\n", path_.c_str(), ErrnoText(e).c_str());
      std::fflush(stdout);
      openErrorNoted_ = true;
    }
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  if (waitingNoted_ || everOpened_) std::fprintf(stderr, "Opened %s\n", path_.c_str());
  cur_ = File{fd, st.st_dev, st.st_ino};
  offset_ = 0;
  prefix_.clear();
  waitingNoted_ = false;
  openErrorNoted_ = false;
  everOpened_ = true;
  return true;
}

void FileFollower::watchDir() {
  if (watching_) return;
  if (notify_ < 0) notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notify_ < 0) return;
  watching_ = ::inotify_add_watch(notify_, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
}

bool FileFollower::nameEvents() {
  if (notify_ < 0) return false;
  bool ours = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(notify_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ours;
    for (ssize_t i = 0; i < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + i);
      if (ev->mask & IN_Q_OVERFLOW) ours = true;
      // The directory went away: the name is looked at every poll until a
      // watch can be set again.
      if (ev->mask & IN_IGNORED) watching_ = false;
      if (ev->len > 0 && base_ == ev->name) ours = true;
      i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
}

void FileFollower::lookAtName() {
  auto known = [&](const struct stat& st) {
    if (cur_.fd >= 0 && st.st_dev == cur_.dev && st.st_ino == cur_.ino) return true;
    return !next_.empty() && st.st_dev == next_.back().dev && st.st_ino == next_.back().ino;
  };
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || known(st)) return;
  // The name may change again between the look and the open: what counts is
  // the file that was opened.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fstat(fd, &st) != 0 || known(st)) {
    ::close(fd);
    return;
  }
  if (next_.size() >= kMaxQueued) {
    ::close(next_.back().fd);
    next_.pop_back();
  }
  next_.push_back(File{fd, st.st_dev, st.st_ino});
}

bool FileFollower::prefixHolds() {
  if (prefix_.empty()) return true;
  char now[kPrefix];
  ssize_t n;
  do {
    n = ::pread(cur_.fd, now, prefix_.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A read error says nothing about the content: the file is read on.
  if (n < 0) return true;
  return static_cast<size_t>(n) == prefix_.size() && std::memcmp(now, prefix_.data(), n) == 0;
}

FileFollower::Read FileFollower::readChunk() {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(cur_.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of the file for now (or a read error, handled as the end).
    if (n <= 0) return Read::kEnd;
    // Looked at after the read: when the file was truncated before it, the
    // chunk may already be of the new content and is not handed out.
    if (!prefixHolds()) return Read::kTruncated;
    const size_t got = static_cast<size_t>(n);
    if (prefix_.size() < kPrefix) prefix_.append(chunk, std::min(got, kPrefix - prefix_.size()));
    offset_ += n;
    take(chunk, got);
    return Read::kData;
  }
}

void FileFollower::restartTruncated() {
  std::fprintf(stderr, "Re-opening truncated file %s ...\n", path_.c_str());
  ::lseek(cur_.fd, 0, SEEK_SET);
  offset_ = 0;
  prefix_.clear();
  endHeldLine();
}

void FileFollower::take(const char* p, size_t n) {
  if (dropping_) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
    if (nl == nullptr) {
      dropped_ += n;
      return;
    }
    dropped_ += static_cast<uint64_t>(nl - p);
    n -= static_cast<size_t>(nl - p);
    p = nl;
    endDrop();
  }
  // buf_ holds one unfinished line here (Next reads only when no line end
  // is left): the chunk's bytes up to its first line end extend it.
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
  const size_t first = nl == nullptr ? n : static_cast<size_t>(nl - p);
  if (buf_.size() + first > kMaxLine) {
    const size_t keep = kMaxLine - std::min(buf_.size(), kMaxLine);
    buf_.append(p, keep);
    dropped_ += first - keep;
    dropping_ = true;
    if (nl == nullptr) return;
    p = nl;
    n -= first;
    endDrop();
  }
  buf_.append(p, n);
}

void FileFollower::endDrop() {
  quillon::log::WARNF("[sys][FileFollower] a line of %s was cut to %d bytes, %d bytes dropped\n",
                      path_, static_cast<int64_t>(kMaxLine), static_cast<int64_t>(dropped_));
  dropping_ = false;
  dropped_ = 0;
}

void FileFollower::endHeldLine() {
  if (dropping_) endDrop();
  if (pos_ < buf_.size() && buf_.back() != '\n') buf_ += '\n';
}

void FileFollower::wait() {
  if (watching_) {
    struct pollfd p = {notify_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(poll_.count()));
  } else {
    std::this_thread::sleep_for(poll_);
  }
}

bool FileFollower::Next(std::string& line, const std::atomic<bool>* stop) {
  for (;;) {
    size_t nl = buf_.find('\n', std::max(pos_, scan_));
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = scan_ = nl + 1;
      if (pos_ >= buf_.size()) {
        buf_.clear();
        if (buf_.capacity() > kKeepCapacity) std::string().swap(buf_);
        pos_ = scan_ = 0;
      }
      return true;
    }
    scan_ = buf_.size();
    if (stop && stop->load()) return false;
    if (cur_.fd < 0) {
      if (!next_.empty()) {
        startFile(next_.front());
        next_.pop_front();
        continue;
      }
      // Watched before the open, so that a file made right after it is seen.
      watchDir();
      static_cast<void>(nameEvents());  // the name is opened now anyway
      if (!openFile()) {
        wait();
        continue;
      }
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      scan_ -= pos_;
      pos_ = 0;
    }
    if (nameEvents()) lookAtName();
    // A newer file known before this read: once the read finds the end, all
    // that the old file got before the newer one appeared has been read.
    const bool newerKnown = !next_.empty();
    Read r = readChunk();
    if (r == Read::kData) continue;
    if (r == Read::kTruncated) {
      restartTruncated();
      continue;
    }
    struct stat st {};
    if ((::fstat(cur_.fd, &st) == 0 && st.st_size < offset_) || !prefixHolds()) {
      restartTruncated();
      continue;
    }
    if (newerKnown) {
      std::fprintf(stderr, "Re-opening moved file %s ...\n", path_.c_str());
      closeFile();
      endHeldLine();
      continue;
    }
    // Also looked at without an event, in case one was missed or the
    // directory cannot be watched.
    watchDir();
    lookAtName();
    if (!next_.empty()) continue;  // the old file is read once more first
    wait();
  }
}

}  // namespace agent::sys
