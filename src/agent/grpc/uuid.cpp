#include "agent/grpc/uuid.h"

#include <cstdint>

#include "common/base/random.h"

namespace agent::rpc {

std::string NewUUID() {
  uint8_t b[16];
  // RandomBytes waits for the kernel's pool rather than failing, so no
  // request ever goes out without an identifier.
  common::RandomBytes(b, sizeof b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace agent::rpc
