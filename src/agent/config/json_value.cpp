#include "agent/config/json_value.h"

#include <cstdint>

namespace agent::config {

namespace {

// One pass over the text; every step returns false once a fault is recorded,
// and the first fault recorded is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  common::Result<JsonValue> Document() {
    JsonValue v;
    skipSpace();
    if (!value(v, 0)) return fault();
    skipSpace();
    if (pos_ < s_.size()) {
      fail("data after the top-level value");
      return fault();
    }
    return v;
  }

 private:
  bool value(JsonValue& v, int depth) {
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    v.offset = pos_;
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = JsonValue::Kind::String;
        return string(v.text);
      case 't':
        v.kind = JsonValue::Kind::Bool;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = JsonValue::Kind::Bool;
        return literal("false");
      case 'n':
        v.kind = JsonValue::Kind::Null;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = JsonValue::Kind::Number;
          return number(v.text);
        }
        return fail("invalid character where a value should begin");
    }
  }

  bool object(JsonValue& v, int depth) {
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    v.kind = JsonValue::Kind::Object;
    ++pos_;  // '{'
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] != '"') return fail("object key is not a string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] != ':') return fail("missing ':' after object key");
      ++pos_;
      skipSpace();
      JsonValue member;
      if (!value(member, depth)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("missing ',' or '}' after object member");
    }
  }

  bool array(JsonValue& v, int depth) {
    if (depth > kMaxJsonDepth) return fail("nesting too deep");
    v.kind = JsonValue::Kind::Array;
    ++pos_;  // '['
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      JsonValue item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("missing ',' or ']' after list element");
    }
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (pos_ >= s_.size()) return fail("unexpected end of input");
      if (s_[pos_] != w) return fail("invalid literal");
      ++pos_;
    }
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string& out) {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!isDigit(peek())) return fail(atEnd() ? "unexpected end of input" : "invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == '.') {
      ++pos_;
      if (!isDigit(peek())) return fail(atEnd() ? "unexpected end of input" : "invalid number");
      while (isDigit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!isDigit(peek())) return fail(atEnd() ? "unexpected end of input" : "invalid number");
      while (isDigit(peek())) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      if (pos_ >= s_.size()) return fail("unexpected end of input in a string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n = utf8Length(s_.substr(pos_));
      if (n == 0) {
        // Each byte that starts no valid sequence becomes U+FFFD, as in the
        // JSON form of messages and as a lone surrogate escape does here.
        out.append("\xEF\xBF\xBD");
        ++pos_;
        continue;
      }
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  bool escape(std::string& out) {
    ++pos_;  // '\\'
    if (pos_ >= s_.size()) return fail("unexpected end of input in a string");
    char e = s_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        --pos_;
        return fail("invalid escape in a string");
    }
    uint32_t cp;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate counts only together with the low one that follows.
      size_t save = pos_;
      uint32_t lo;
      if (s_.substr(pos_, 2) == "\\u") {
        pos_ += 2;
        if (!hex4(lo)) return false;
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
          return true;
        }
      }
      pos_ = save;
      cp = 0xFFFD;
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
    return true;
  }

  bool hex4(uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("unexpected end of input in a string");
      char h = s_[pos_];
      uint32_t d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return fail("invalid \\u escape in a string");
      }
      cp = cp * 16 + d;
      ++pos_;
    }
    return true;
  }

  // Length of the well-formed UTF-8 sequence at the start of s, 0 if none.
  static size_t utf8Length(std::string_view s) {
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
    unsigned c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  bool fail(const char* kind) {
    if (!kind_) {
      kind_ = kind;
      failAt_ = pos_;
    }
    return false;
  }
  common::Error fault() const {
    return common::Error("syntax error at " + JsonPosition(s_, failAt_) + ": " + kind_);
  }

  std::string_view s_;
  size_t pos_ = 0;
  const char* kind_ = nullptr;
  size_t failAt_ = 0;
};

}  // namespace

common::Result<JsonValue> ParseJson(std::string_view text) { return Reader(text).Document(); }

std::string JsonPosition(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

}  // namespace agent::config
