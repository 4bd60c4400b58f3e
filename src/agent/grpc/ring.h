// The consistent-hash ring that picks a heartbeat instance.
//
// Each member stands on the ring at `points` places: the CRC-32 (IEEE) of the
// decimal point number (0 to points-1) followed by the member's text. A key
// belongs to the member of the first place strictly above the key's CRC-32,
// wrapping round to the lowest place. When two places coincide, the member
// added later holds it. A ring is built by one thread and then only read; it
// is cheap enough to build afresh for every pick.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::rpc {

// CRC-32 (IEEE 802.3 polynomial, as zlib computes it).
uint32_t Crc32(std::string_view data);

class HashRing {
 public:
  explicit HashRing(int points = 20) : points_(points) {}

  void Add(const std::string& member);
  // The member that owns `key`, or the error "empty circle".
  common::Result<std::string> Get(std::string_view key) const;

 private:
  int points_;
  std::map<uint32_t, std::string> circle_;
};

}  // namespace agent::rpc
