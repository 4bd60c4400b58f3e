/*
 * Parses a configuration text into a JsonValue tree by recursive descent over common::json's
 * Lexer. Document skips leading space, reads one value and requires the lexer to be at the end.
 * value dispatches on the first character; object and array loop over the lexer's member and
 * element steps and recurse into value. A failure returns false up through every level, and fault
 * turns the lexer's first recorded fault and its offset into a positioned message.
 */
#include "agent/config/json_value.h"

#include "common/json/lexer.h"

namespace agent::config {

namespace {

using common::json::Fault;
using Step = common::json::Lexer::Step;

// One pass over the text through the shared lexer; every step returns false
// once the lexer holds a fault, and the first fault is the one reported.
class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text) {}

  common::Result<JsonValue> Document() {
    JsonValue v;
    lex_.SkipSpace();
    if (!value(v, 0) || !lex_.End()) return fault();
    return v;
  }

 private:
  bool value(JsonValue& v, int depth) {
    if (!lex_.More()) return false;
    // The offset is taken before dispatch, so an object or array points at its opening bracket.
    v.offset = lex_.pos();
    const char c = lex_.Peek();
    switch (c) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.kind = JsonValue::Kind::String;
        return lex_.String(&v.text);
      case 't':
        v.kind = JsonValue::Kind::Bool;
        // The flag is set before Literal checks the spelling; if the check fails, the whole tree
        // is discarded anyway.
        v.boolean = true;
        return lex_.Literal("true");
      case 'f':
        v.kind = JsonValue::Kind::Bool;
        return lex_.Literal("false");
      case 'n':
        v.kind = JsonValue::Kind::Null;
        return lex_.Literal("null");
      default:
        // Numbers keep their literal text; the integer flag the lexer reports is not used here.
        if (common::json::Lexer::KindOf(c) == common::json::Kind::kNumber) {
          v.kind = JsonValue::Kind::Number;
          std::string_view literal;
          bool integer;
          if (!lex_.Number(&literal, &integer)) return false;
          v.text.assign(literal);
          return true;
        }
        return lex_.Fail(Fault::kInvalidValueStart);
    }
  }

  bool object(JsonValue& v, int depth) {
    // Depth counts containers: value(v, 0) opens the top-level object at depth 1, and each nested
    // container adds one. So 512 nested levels are accepted and the 513th fails with kTooDeep.
    if (depth > kMaxJsonDepth) return lex_.Fail(Fault::kTooDeep);
    v.kind = JsonValue::Kind::Object;
    std::string key;
    Step s = lex_.FirstMember(&key);
    for (; s == Step::kItem; s = lex_.NextMember(&key)) {
      lex_.SkipSpace();
      JsonValue member;
      if (!value(member, depth)) return false;
      // Duplicate keys are appended rather than merged, keeping document order for the loader. The
      // moved-from key is refilled by NextMember.
      v.members.emplace_back(std::move(key), std::move(member));
    }
    // The loop stops on kEnd at the closing bracket, or on a step that carries a fault; only kEnd
    // counts as success.
    return s == Step::kEnd;
  }

  bool array(JsonValue& v, int depth) {
    if (depth > kMaxJsonDepth) return lex_.Fail(Fault::kTooDeep);
    v.kind = JsonValue::Kind::Array;
    Step s = lex_.FirstElement();
    for (; s == Step::kItem; s = lex_.NextElement()) {
      lex_.SkipSpace();
      JsonValue item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
    }
    return s == Step::kEnd;
  }

  static const char* faultText(Fault f) {
    switch (f) {
      // kNone shares the end-of-input text, so the message always names a kind of fault.
      case Fault::kNone:
      case Fault::kEndOfInput:
        return "unexpected end of input";
      case Fault::kEndOfInputInString:
        return "unexpected end of input in a string";
      case Fault::kControlCharacter:
        return "control character in a string";
      case Fault::kInvalidEscape:
        return "invalid escape in a string";
      case Fault::kInvalidHexEscape:
        return "invalid \\u escape in a string";
      case Fault::kInvalidLiteral:
        return "invalid literal";
      case Fault::kInvalidNumber:
      case Fault::kInvalidFraction:
      case Fault::kInvalidExponent:
        return "invalid number";
      case Fault::kInvalidValueStart:
        return "invalid character where a value should begin";
      case Fault::kKeyNotString:
        return "object key is not a string";
      case Fault::kMissingColon:
        return "missing ':' after object key";
      case Fault::kAfterMember:
        return "missing ',' or '}' after object member";
      case Fault::kAfterElement:
        return "missing ',' or ']' after list element";
      case Fault::kTooDeep:
        return "nesting too deep";
      case Fault::kDataAfterValue:
        return "data after the top-level value";
    }
    // Reached only for a value outside the enum's listed cases.
    return "unexpected end of input";
  }

  common::Error fault() const {
    return common::Error("syntax error at " + JsonPosition(lex_.text(), lex_.fault_offset()) +
                         ": " + faultText(lex_.fault()));
  }

  common::json::Lexer lex_;
};

}  // namespace

common::Result<JsonValue> ParseJson(std::string_view text) { return Reader(text).Document(); }

std::string JsonPosition(std::string_view text, size_t offset) {
  // Clamping lets a fault recorded at the end of the input report the position just after the last
  // byte.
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
