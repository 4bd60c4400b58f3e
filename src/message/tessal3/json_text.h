// Text-level pieces of the JSON form shared by its reader and writer: base64
// for bytes (UTF-8 and string decoding are in common/json).
// Internal to this package. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace message::tessal3::internal {

// Standard base64 with padding.
void AppendBase64(std::string_view data, std::string* out);
// Standard base64 with padding (unused trailing bits are ignored); false for
// any other text.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace message::tessal3::internal
