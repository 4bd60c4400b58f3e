// The counters of the network interfaces.
//
// `NetIfs` reads the host's /proc/net/dev on every call and gives one record
// per interface line, in file order, skipping interfaces that never carried a
// packet and, when `onlyPrefix` is not empty, those whose name begins with
// none of its texts. The byte counters are also given as a percentage of what
// the link carries in one second at the speed in /sys/class/net/<name>/speed;
// no usable speed (missing, unreadable, 0, or the -1 of virtual and
// disconnected links) gives 0 % rather than a negative share. Stateless and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

inline constexpr int64_t BITS_PER_BYTE = 8;
inline constexpr int64_t MILLION_BIT = 1000000;

struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0, InFifoErrs = 0, InFrameErrs = 0,
          InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0, OutFifoErrs = 0,
          OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;
  double InPercent = 0, OutPercent = 0;
  // When the row was read (the process clock): the time of day, and the
  // monotonic time that rates are measured on.
  std::chrono::system_clock::time_point TS;
  std::chrono::steady_clock::time_point Mono;
};

common::Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& onlyPrefix);

}  // namespace agent::sys
