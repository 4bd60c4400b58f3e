// Helpers shared by the name-service and connection-pool tests: waiting on a
// condition, and instance records in their wire form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "testing/wait.h"

namespace nstest {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 60s) {
  return agenttest::WaitUntil(pred, timeout, 20ms);
}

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
