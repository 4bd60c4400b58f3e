// Captures the process logger's lines for the duration of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quillon/log/log.h"

namespace agent::funcs {

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };
  LogCapture() {
    // The sink can be called from any logging thread, so each append takes mu_.
    id_ = quillon::log::AddSinkForTest([this](int level, const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back({level, m});
    });
  }
  ~LogCapture() { quillon::log::RemoveSinkForTest(id_); }
  // Copying is deleted because the registered sink captures this. A copy would either share the
  // sink id and remove it twice, or miss lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns copies of the lines with exactly this level, in the order they arrived.
  std::vector<std::string> Texts(int level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }

 private:
  int id_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace agent::funcs
