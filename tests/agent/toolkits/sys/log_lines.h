// Captures the process logger's lines for the host-reader, collector and
// self-limit tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quillon/log/log.h"

namespace agent::testing {

class LogLines {
 public:
  LogLines() {
    id_ = quillon::log::AddSinkForTest([this](int level, const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, m});
    });
  }
  ~LogLines() { quillon::log::RemoveSinkForTest(id_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The messages logged at `level` (every level for 0), in order.
  std::vector<std::string> At(int level = 0) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (level == 0 || l.level == level) out.push_back(l.text);
    }
    return out;
  }
  std::vector<std::string> Errors() { return At(quillon::log::kError); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  int id_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace agent::testing
