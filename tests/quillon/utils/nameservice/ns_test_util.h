// Helpers shared by the name-service and connection-pool tests: catching the
// process logger's lines, waiting on a condition, and instance records in
// their wire form.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/log/log.h"

namespace nstest {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Every line that the process logger is given while it lives, without its
// trailing line end.
class LogCapture {
 public:
  LogCapture() {
    id_ = quillon::log::AddSinkForTest([this](int level, const std::string& m) {
      std::string t = m;
      if (!t.empty() && t.back() == '\n') t.pop_back();
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back({level, t});
    });
  }
  ~LogCapture() { quillon::log::RemoveSinkForTest(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines(int level) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  int Count(int level, const std::string& text) const {
    auto v = Lines(level);
    return static_cast<int>(std::count(v.begin(), v.end(), text));
  }
  int CountPrefix(int level, const std::string& prefix) const {
    int n = 0;
    for (const auto& l : Lines(level)) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool WaitFor(int level, const std::string& text, std::chrono::milliseconds timeout = 60s) const {
    return WaitUntil([&] { return Count(level, text) > 0; }, timeout);
  }

 private:
  struct Line {
    int level;
    std::string text;
  };
  int id_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

inline std::string Key(uint64_t field, int wireType) { return Varint(field << 3 | wireType); }

inline std::string LenField(uint64_t field, const std::string& bytes) {
  return Key(field, 2) + Varint(bytes.size()) + bytes;
}

// A valid instance record: ip, then port.
inline std::string Record(const std::string& ip, uint64_t port) {
  return LenField(1, ip) + Key(10, 0) + Varint(port);
}

}  // namespace nstest
