// Helpers shared by the client's tests: waiting on a condition, catching
// what the client writes to standard error, and the process's descriptor
// and memory figures.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "quillon/utils/zookeeper/zk/conn.h"

namespace quillon::zk::testing {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Reads the stream until an event in state `s` (true) or its end (false).
inline bool WaitForState(EventQueue& events, State s, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto ev = events.RecvUntil(deadline)) {
    if (ev->State == s) return true;
  }
  return false;
}

// Reads the stream until it ends; false when it is still open at the limit.
inline bool WaitClosed(EventQueue& events, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!events.RecvUntil(deadline) && events.Closed() && events.Size() == 0) return true;
  }
  return false;
}

// Sends standard error (descriptor 2) to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/zkstderr.XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  int Count(const std::string& needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 30s) const {
    return WaitUntil([&] { return Count(needle) > 0; }, timeout);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

inline int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The peak resident memory of the process so far, in KiB: a large buffer
// made and freed in between still shows.
inline long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace quillon::zk::testing
