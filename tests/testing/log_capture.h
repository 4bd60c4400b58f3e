// Catching what the agent logs, for tests.
//
// LogCapture keeps every line the process logger is given (at `minLevel` or
// above) from construction until Stop or destruction. A line keeps its level
// and its text as the caller rendered it: "Texts" hand the texts out as they
// are, "Lines" without their trailing line end. The logger calls the capture
// in the logging thread, so lines from other tasks arrive while a test looks;
// every method may be called from any thread, and WaitFor waits for a line
// that another task is to log, up to a deadline.
//
// StderrCapture sends standard error (descriptor 2, where the standard-error
// logger writes) into a file of its own temporary directory while it lives
// and reads it back. Only one may live at a time, and nothing else may move
// descriptor 2 meanwhile.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/log/log.h"
#include "testing/temp_dir.h"

namespace agenttest {

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;  // as given to the logger, line end included
  };

  explicit LogCapture(int minLevel = quillon::log::kDebug) {
    id_ = quillon::log::AddSinkForTest([this, minLevel](int level, const std::string& m) {
      if (level < minLevel) return;
      std::lock_guard lock(mu_);
      lines_.push_back({level, m});
      cv_.notify_all();
    });
  }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Takes no further line; what was caught stays readable.
  void Stop() {
    if (id_ < 0) return;
    quillon::log::RemoveSinkForTest(id_);
    id_ = -1;
  }

  std::vector<Line> Entries() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    return collect([](const Line&) { return true; }, false);
  }
  std::vector<std::string> Texts(int level) const {
    return collect([level](const Line& l) { return l.level == level; }, false);
  }
  std::vector<std::string> Lines() const {
    return collect([](const Line&) { return true; }, true);
  }
  std::vector<std::string> Lines(int level) const {
    return collect([level](const Line& l) { return l.level == level; }, true);
  }
  // Every text, one after the other.
  std::string All() const {
    std::string out;
    for (const std::string& t : Texts()) out += t;
    return out;
  }
  // The texts that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    return collect([needle](const Line& l) { return contains(l, needle); }, false);
  }
  size_t CountContaining(std::string_view needle) const { return Matching(needle).size(); }
  // The lines at `level` that read `line` (without the line end).
  int Count(int level, std::string_view line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && stripped(l.text) == line;
    }));
  }
  int CountPrefix(int level, std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && std::string_view(l.text).starts_with(prefix);
    }));
  }
  // Waits until a line at `level` reads `line`; false when none did by the
  // deadline.
  bool WaitFor(int level, std::string_view line,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return waitUntil(timeout,
                     [&](const Line& l) { return l.level == level && stripped(l.text) == line; });
  }
  // Waits until a text contains `needle`.
  bool WaitForContaining(std::string_view needle,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return waitUntil(timeout, [&](const Line& l) { return contains(l, needle); });
  }

 private:
  static std::string_view stripped(std::string_view t) {
    if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    return t;
  }
  static bool contains(const Line& l, std::string_view needle) {
    return l.text.find(needle) != std::string::npos;
  }
  std::vector<std::string> collect(const std::function<bool(const Line&)>& keep, bool strip) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) {
      if (keep(l)) out.emplace_back(strip ? stripped(l.text) : std::string_view(l.text));
    }
    return out;
  }
  bool waitUntil(std::chrono::milliseconds timeout,
                 const std::function<bool(const Line&)>& match) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::any_of(lines_.begin(), lines_.end(), match); });
  }

  int id_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    std::FILE* f = std::fopen(path_.c_str(), "w");
    std::fflush(stderr);
    saved_ = ::dup(2);
    if (f != nullptr) {
      ::dup2(::fileno(f), 2);
      std::fclose(f);
    }
  }
  ~StderrCapture() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error so far.
  std::string Text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // How often `needle` occurs in it.
  int Count(std::string_view needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until `needle` was written; false when it was not by the deadline.
  // Writers are other processes' descriptors too, so this looks every 10 ms.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Count(needle) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  TempDir dir_{"stderr_capture"};
  std::string path_;
  int saved_ = -1;
};

}  // namespace agenttest
