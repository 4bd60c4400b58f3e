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

#include <cstddef>
#include <cstdint>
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
  size_t i = *pos;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < text.size() && text[i] == '"') {
    if (out) out->append(text.data() + *pos, i - *pos);
    *pos = i + 1;
    return StringFault::kNone;
  }
  return detail::DecodeStringRest(text, pos, out);
}

}  // namespace common::json
