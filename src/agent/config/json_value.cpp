#include "agent/config/json_value.h"

#include "common/json/string.h"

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
    switch (common::json::DecodeString(s_, &pos_, &out)) {
      case common::json::StringFault::kNone:
        return true;
      case common::json::StringFault::kEndOfInput:
        return fail("unexpected end of input in a string");
      case common::json::StringFault::kControlCharacter:
        return fail("control character in a string");
      case common::json::StringFault::kInvalidEscape:
        return fail("invalid escape in a string");
      case common::json::StringFault::kInvalidHexEscape:
        return fail("invalid \\u escape in a string");
    }
    return fail("invalid string");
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
