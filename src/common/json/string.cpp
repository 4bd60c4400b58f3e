#include "common/json/string.h"

namespace common::json {

size_t DecodeUtf8(const unsigned char* s, size_t n, uint32_t* rune) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  uint32_t r;
  // The lead byte sets the length and its payload bits, and lo and hi narrow the second byte's
  // range. Overlong forms, surrogates and code points above U+10FFFF therefore fail at the second
  // byte. Lead bytes 0x80 to 0xC1 and 0xF5 and above take the else branch. Example: E2 82 AC gives
  // r = 2, then 0x82, then 0x20AC.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *rune = kReplacementChar;
    return 1;
  }
  // Truncation is checked before any continuation byte is read. A failure gives length 1, so the
  // caller resumes at the very next byte.
  if (n < len || s[1] < lo || s[1] > hi) {
    *rune = kReplacementChar;
    return 1;
  }
  r = (r << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    // Later continuation bytes need only the 10xxxxxx form, because the range limits were enforced
    // at the second byte.
    if ((s[i] & 0xC0) != 0x80) {
      *rune = kReplacementChar;
      return 1;
    }
    r = (r << 6) | (s[i] & 0x3F);
  }
  *rune = r;
  return len;
}

// The code point's range picks one to four bytes. For example, U+00E9 is below 0x800 and gives
// 0xC3 0xA9.
void AppendUtf8(uint32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at text[*pos]; *pos moves past them, or to the
// first byte that is not one.
StringFault hex4(std::string_view text, size_t* pos, uint32_t* value) {
  uint32_t v = 0;
  // *pos advances once per accepted digit, so a fault leaves it on the offending byte or at
  // text.size().
  for (int i = 0; i < 4; ++i) {
    if (*pos >= text.size()) return StringFault::kEndOfInput;
    int h = hexValue(text[*pos]);
    if (h < 0) return StringFault::kInvalidHexEscape;
    v = (v << 4) | static_cast<uint32_t>(h);
    ++*pos;
  }
  *value = v;
  return StringFault::kNone;
}

// The escape whose letter is at text[*pos].
StringFault escape(std::string_view text, size_t* pos, std::string* out) {
  char plain;
  // The caller guarantees that *pos is inside text, since it checks for the end after the
  // backslash.
  switch (text[*pos]) {
    case '"':
    case '\\':
    case '/':
      plain = text[*pos];
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      ++*pos;
      uint32_t r = 0;
      if (StringFault f = hex4(text, pos, &r); f != StringFault::kNone) return f;
      if (r >= 0xD800 && r < 0xDC00) {
        // A high surrogate counts only when a low one follows at once; any
        // other escape after it is read again on its own.
        size_t next = *pos;
        uint32_t lo = 0;
        if (text.substr(next, 2) == "\\u") {
          next += 2;
          if (StringFault f = hex4(text, &next, &lo); f != StringFault::kNone) {
            *pos = next;
            return f;
          }
        }
        if (lo >= 0xDC00 && lo < 0xE000) {
          *pos = next;
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          r = kReplacementChar;
        }
      } else if (r >= 0xDC00 && r < 0xE000) {
        // A low surrogate with no high one before it also becomes U+FFFD.
        r = kReplacementChar;
      }
      if (out) AppendUtf8(r, out);
      return StringFault::kNone;
    }
    default:
      return StringFault::kInvalidEscape;
  }
  ++*pos;
  if (out) out->push_back(plain);
  return StringFault::kNone;
}

}  // namespace

namespace detail {

StringFault DecodeStringRest(std::string_view text, size_t* pos, std::string* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = *pos;
  for (;;) {
    // The plain run up to the next byte that needs a look of its own.
    size_t run = i;
    i += PlainRun(text.data() + i, n - i);
    // The run is appended before the stopping byte is judged, so on a fault out holds the decoded
    // text up to that byte.
    if (out) out->append(text.data() + run, i - run);
    if (i >= n) {
      *pos = n;
      return StringFault::kEndOfInput;
    }
    const unsigned char c = bytes[i];
    if (c == '"') {
      *pos = i + 1;
      return StringFault::kNone;
    }
    if (c < 0x20) {
      *pos = i;
      return StringFault::kControlCharacter;
    }
    if (c >= 0x80) {
      uint32_t rune;
      size_t len = DecodeUtf8(bytes + i, n - i, &rune);
      if (out) {
        // An invalid byte is written as the three bytes of U+FFFD instead of being copied, so no
        // invalid byte reaches out.
        if (len == 1 && rune == kReplacementChar) {
          AppendUtf8(rune, out);
        } else {
          out->append(text.data() + i, len);
        }
      }
      i += len;
      continue;
    }
    // A backslash.
    ++i;
    // A backslash as the last byte is an unfinished string, not a bad escape.
    if (i >= n) {
      *pos = n;
      return StringFault::kEndOfInput;
    }
    StringFault f = escape(text, &i, out);
    if (f != StringFault::kNone) {
      *pos = i;
      return f;
    }
  }
}

}  // namespace detail

}  // namespace common::json
