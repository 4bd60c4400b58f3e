/*
 * Places members on a CRC-32 ring stored in an ordered map and answers ownership queries with an
 * upper-bound search that wraps to the start.
 */
#include "agent/grpc/ring.h"

#include <zlib.h>

namespace agent::rpc {

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; feed long inputs in pieces.
  while (!data.empty()) {
    // Chunks of at most 2^30 bytes keep each length within zlib's uInt.
    uInt n = data.size() > 1u << 30 ? 1u << 30 : static_cast<uInt>(data.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

void HashRing::Add(const std::string& member) {
  for (int i = 0; i < points_; ++i) circle_[Crc32(std::to_string(i) + member)] = member;
}

common::Result<std::string> HashRing::Get(std::string_view key) const {
  if (circle_.empty()) return common::Error("empty circle");
  auto it = circle_.upper_bound(Crc32(key));
  // Hashes at or above the highest point wrap round to the lowest point.
  if (it == circle_.end()) it = circle_.begin();
  return it->second;
}

}  // namespace agent::rpc
