#include "agent/toolkits/sys/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "agent/toolkits/sys/spawn.h"

namespace agent::sys {

FileFollower::FileFollower(std::string path, std::chrono::milliseconds poll)
    : path_(std::move(path)), poll_(poll) {}

FileFollower::~FileFollower() { closeFile(); }

void FileFollower::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = 0;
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
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  offset_ = 0;
  waitingNoted_ = false;
  openErrorNoted_ = false;
  everOpened_ = true;
  return true;
}

void FileFollower::endHeldLine() {
  if (pos_ < buf_.size() && buf_.back() != '\n') buf_ += '\n';
}

bool FileFollower::Next(std::string& line, const std::atomic<bool>* stop) {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      if (pos_ >= buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return true;
    }
    if (stop && stop->load()) return false;
    if (fd_ < 0 && !openFile()) {
      std::this_thread::sleep_for(poll_);
      continue;
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      offset_ += n;
      continue;
    }
    // End of the file for now (or a read error, handled as the end): look
    // whether it was truncated or replaced before waiting for more.
    struct stat cur {};
    if (::fstat(fd_, &cur) == 0 && cur.st_size < offset_) {
      std::fprintf(stderr, "Re-opening truncated file %s ...\n", path_.c_str());
      ::lseek(fd_, 0, SEEK_SET);
      offset_ = 0;
      endHeldLine();
      continue;
    }
    // While the name is gone (renamed, the new file not made yet) the old
    // file is still read: a writer goes on writing to it until it reopens.
    struct stat named {};
    bool replaced =
        ::stat(path_.c_str(), &named) == 0 && (named.st_dev != dev_ || named.st_ino != ino_);
    if (replaced) {
      // The writer may have added to the old file between our end of file
      // and the look at the name: read it to its end once more.
      for (;;) {
        ssize_t m = ::read(fd_, chunk, sizeof chunk);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) break;
        buf_.append(chunk, static_cast<size_t>(m));
      }
      std::fprintf(stderr, "Re-opening moved file %s ...\n", path_.c_str());
      closeFile();
      endHeldLine();
      continue;
    }
    std::this_thread::sleep_for(poll_);
  }
}

}  // namespace agent::sys
