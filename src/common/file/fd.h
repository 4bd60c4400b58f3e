// A file descriptor owned by one scope: closed when the owner goes. Not
// shared between threads.
#pragma once

#include <unistd.h>

namespace common::file {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The descriptor, or a negative value when the opening it came from failed.
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace common::file
