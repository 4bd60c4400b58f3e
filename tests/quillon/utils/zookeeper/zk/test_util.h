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
#include "testing/log_capture.h"
#include "testing/wait.h"

namespace quillon::zk::fixture {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  return agenttest::WaitUntil(pred, timeout, 10ms);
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

// What the client writes to standard error, caught while it lives.
using agenttest::StderrCapture;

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

}  // namespace quillon::zk::fixture
