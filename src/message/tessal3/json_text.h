// Text-level pieces of the JSON form shared by its reader and writer: UTF-8
// decoding with the replacement rules of the form, and base64 for bytes.
// Internal to this package. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace message::tessal3::internal {

constexpr uint32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..n). Returns its length and sets *rune;
// an invalid, overlong, surrogate or truncated sequence gives length 1 and
// kReplacementChar (so each bad byte is replaced on its own).
size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* rune);

// Appends the UTF-8 encoding of a code point (<= U+10FFFF, no surrogate).
void AppendUtf8(uint32_t rune, std::string* out);

// Standard base64 with padding.
void AppendBase64(std::string_view data, std::string* out);
// Standard base64 with padding (unused trailing bits are ignored); false for
// any other text.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace message::tessal3::internal
