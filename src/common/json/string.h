// JSON strings and UTF-8 as both JSON readers of the agent take them.
//
// `DecodeString` reads one string literal the way the configuration reader and
// the JSON form of messages both accept it: the escapes of RFC 8259, a \u
// surrogate pair as one code point, a lone surrogate escape as U+FFFD, each
// byte that starts no well-formed UTF-8 sequence as U+FFFD, and no raw control
// character. It reports the kind of fault and where it is, never text of the
// input; each reader words the fault its own way. The lexer (lexer.h) reads
// every string through it. `DecodeUtf8` and `AppendUtf8` are the UTF-8 steps
// under it, shared with the JSON writer.
//
// Pure functions; any thread may call them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common::json {

inline constexpr uint32_t kReplacementChar = 0xFFFD;

// Decodes one UTF-8 sequence at s[0..n) (n >= 1). Returns its length and sets
// *rune; an invalid, overlong, surrogate or truncated sequence gives length 1
// and kReplacementChar (so each bad byte is replaced on its own).
size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* rune);

// Appends the UTF-8 encoding of a code point (<= U+10FFFF, no surrogate).
void AppendUtf8(uint32_t rune, std::string* out);

enum class StringFault {
  kNone,
  kEndOfInput,        // the text ends inside the string
  kControlCharacter,  // a raw byte below 0x20
  kInvalidEscape,     // a backslash followed by a letter JSON does not know
  kInvalidHexEscape,  // a \u not followed by four hexadecimal digits
};

// The number of bytes at s[0..n) before the first that is not plain text in
// a JSON string: a quote, a backslash, a control character or a byte of a
// multi-byte sequence.
inline size_t PlainRun(const char* s, size_t n) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time. In each test below a byte's borrow can mark the
    // byte above it too, never one below, so the lowest mark is a byte that
    // is really one of them.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, s + i, 8);
      const uint64_t quote = x ^ (kOnes * '"');
      const uint64_t backslash = x ^ (kOnes * '\\');
      const uint64_t marks = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((x - kOnes * 0x20) & ~x) | x) &
                             kHigh;
      if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
    }
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
  }
  return i;
}

namespace detail {
// DecodeString from its start, for a string that is not plain ASCII text.
StringFault DecodeStringRest(std::string_view text, size_t* pos, std::string* out);
}  // namespace detail

// Decodes the string literal whose body starts at text[*pos] (just after its
// opening quote). On success *pos is just past the closing quote and the
// decoded text has been appended to *out; on a fault *pos is where the fault
// is (text.size() for kEndOfInput) and *out holds a part of the text. With out
// null the string is only checked.
//
// Inline for the common string of plain ASCII text: the readers call this for
// every member name and string value.
inline StringFault DecodeString(std::string_view text, size_t* pos, std::string* out) {
  const size_t i = *pos + PlainRun(text.data() + *pos, text.size() - *pos);
  if (i < text.size() && text[i] == '"') {
    if (out) out->append(text.data() + *pos, i - *pos);
    *pos = i + 1;
    return StringFault::kNone;
  }
  return detail::DecodeStringRest(text, pos, out);
}

}  // namespace common::json
