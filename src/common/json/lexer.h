// The one JSON lexer under the agent's readers (the configuration file and
// the JSON form of messages).
//
// A `Lexer` walks one text by RFC 8259: white space, the literals true,
// false and null, strings (decoded by DecodeString), numbers, and the
// punctuation of objects and arrays, walked member by member and element by
// element. Numbers are scanned, not converted: what a number may become is
// each reader's own rule. Nesting limits are the readers' too: they differ,
// and each counts depth its own way.
//
// Every step fails (false, or Step::kFault) once it has recorded a fault.
// The first fault recorded stays, as a kind (`Fault`) and the byte offset
// where it is; each reader words it its own way. A fault never carries text
// of the input.
//
// A Lexer keeps a view of the text, which must outlive it, and is used by
// one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/json/string.h"

namespace common::json {

// The kinds of JSON value; kNone for a byte that begins none.
enum class Kind { kNone, kNull, kBool, kNumber, kString, kArray, kObject };

enum class Fault {
  kNone,
  kEndOfInput,          // the text ends where more must follow
  kEndOfInputInString,  // the text ends inside a string
  kControlCharacter,    // a raw byte below 0x20 in a string
  kInvalidEscape,       // a backslash followed by a letter JSON does not know
  kInvalidHexEscape,    // a \u not followed by four hexadecimal digits
  kInvalidLiteral,      // a byte that does not continue true, false or null
  kInvalidNumber,       // no digit where a number's integer part begins
  kInvalidFraction,     // no digit after the decimal point
  kInvalidExponent,     // no digit in the exponent
  kInvalidValueStart,   // a byte that begins no value
  kKeyNotString,        // an object member that does not begin with a string
  kMissingColon,        // no ':' after an object member's name
  kAfterMember,         // neither ',' nor '}' after an object member
  kAfterElement,        // neither ',' nor ']' after an array element
  kTooDeep,             // nesting beyond a reader's limit (recorded by the reader)
  kDataAfterValue,      // more than white space after the top-level value
};

class Lexer {
 public:
  explicit Lexer(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::string_view text() const { return std::string_view(begin_, end_ - begin_); }
  size_t pos() const { return static_cast<size_t>(p_ - begin_); }
  bool AtEnd() const { return p_ == end_; }
  // The byte at the position; '\0' at the end.
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  // Past one byte, which the caller has looked at.
  void Advance() { ++p_; }
  // Back (or on) to a position already reached, for a second look at a value.
  void Seek(size_t pos) { p_ = begin_ + pos; }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The kind of value that begins with byte c.
  static Kind KindOf(char c) {
    switch (c) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Kind::kNumber;
        return Kind::kNone;
    }
  }

  // True while a byte follows; records kEndOfInput at the end.
  bool More() { return p_ != end_ || Fail(Fault::kEndOfInput); }

  // Records `f` at the position unless a fault is recorded already; false.
  bool Fail(Fault f) {
    if (fault_ == Fault::kNone) {
      fault_ = f;
      faultAt_ = pos();
    }
    return false;
  }
  Fault fault() const { return fault_; }
  size_t fault_offset() const { return faultAt_; }

  // The literal `word` (true, false, null) at its first letter.
  bool Literal(std::string_view word) {
    for (char w : word) {
      if (!More()) return false;
      if (*p_ != w) return Fail(Fault::kInvalidLiteral);
      ++p_;
    }
    return true;
  }

  // The string at its opening quote; its decoded text is appended to `out`,
  // or only checked when `out` is null.
  bool String(std::string* out) {
    size_t at = pos() + 1;
    const StringFault f = DecodeString(text(), &at, out);
    Seek(at);
    switch (f) {
      case StringFault::kNone:
        return true;
      case StringFault::kEndOfInput:
        return Fail(Fault::kEndOfInputInString);
      case StringFault::kControlCharacter:
        return Fail(Fault::kControlCharacter);
      case StringFault::kInvalidEscape:
        return Fail(Fault::kInvalidEscape);
      case StringFault::kInvalidHexEscape:
        return Fail(Fault::kInvalidHexEscape);
    }
    return Fail(Fault::kControlCharacter);
  }

  // The number at the position (not the end): -?(0|[1-9][0-9]*)(\.[0-9]+)?
  // ([eE][+-]?[0-9]+)?. `*text` is its literal and `*integer` tells whether
  // it has neither fraction nor exponent. Any other first byte is
  // kInvalidNumber.
  bool Number(std::string_view* text, bool* integer) {
    const char* start = p_;
    *integer = true;
    if (*p_ == '-') {
      ++p_;
      if (!More()) return false;
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return Fail(Fault::kInvalidNumber);
    }
    if (p_ < end_ && *p_ == '.') {
      *integer = false;
      ++p_;
      if (!More()) return false;
      if (!isDigit(*p_)) return Fail(Fault::kInvalidFraction);
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!More()) return false;
      if (!isDigit(*p_)) return Fail(Fault::kInvalidExponent);
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    *text = std::string_view(start, p_ - start);
    return true;
  }

  // Where a walk over the members of an object or the elements of an array
  // stands: at the next one, past the closing bracket, or at a fault.
  enum class Step { kItem, kEnd, kFault };

  // The members of the object at its '{', one at a time:
  //
  //   Lexer::Step s = lex.FirstMember(&key);
  //   for (; s == Lexer::Step::kItem; s = lex.NextMember(&key)) {
  //     ... read the value, returning false on a fault ...
  //   }
  //   return s == Lexer::Step::kEnd;
  //
  // At kItem the member's name is decoded into `*key` (only checked when key
  // is null) and the lexer stands just past its ':', before any white space,
  // so that each reader decides what it checks there first. The steps are
  // inlined into each reader's loop, as a loop written out by hand would be:
  // a call per member costs the readers of many small objects (the lines of
  // buffer files) a few percent.
  [[gnu::always_inline]] Step FirstMember(std::string* key) {
    ++p_;  // '{'
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Step::kEnd;
    }
    return memberName(key);
  }
  [[gnu::always_inline]] Step NextMember(std::string* key) {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ == ',') {
      ++p_;
      return memberName(key);
    }
    if (*p_ == '}') {
      ++p_;
      return Step::kEnd;
    }
    Fail(Fault::kAfterMember);
    return Step::kFault;
  }

  // As FirstMember and NextMember, with the member's name as a view rather
  // than a copy: a view of the text itself when the name is plain ASCII text
  // without escapes (as member names nearly always are), else of `*scratch`,
  // which then holds the decoded name. The view is good until the next step.
  [[gnu::always_inline]] Step FirstMemberView(std::string_view* name, std::string* scratch) {
    ++p_;  // '{'
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return Step::kEnd;
    }
    return memberNameView(name, scratch);
  }
  [[gnu::always_inline]] Step NextMemberView(std::string_view* name, std::string* scratch) {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ == ',') {
      ++p_;
      return memberNameView(name, scratch);
    }
    if (*p_ == '}') {
      ++p_;
      return Step::kEnd;
    }
    Fail(Fault::kAfterMember);
    return Step::kFault;
  }

  // The elements of the array at its '[', one at a time, as the members
  // above. At kItem the lexer stands where the element may begin: for the
  // first past the '[' and its white space (skipped to tell an empty array),
  // for each later one just past the ',' before any white space.
  [[gnu::always_inline]] Step FirstElement() {
    ++p_;  // '['
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return Step::kEnd;
    }
    return Step::kItem;
  }
  [[gnu::always_inline]] Step NextElement() {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ == ',') {
      ++p_;
      return Step::kItem;
    }
    if (*p_ == ']') {
      ++p_;
      return Step::kEnd;
    }
    Fail(Fault::kAfterElement);
    return Step::kFault;
  }

  // White space and then the end of the text.
  bool End() {
    SkipSpace();
    return p_ == end_ || Fail(Fault::kDataAfterValue);
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // A member's name and its ':'.
  [[gnu::always_inline]] Step memberName(std::string* key) {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ != '"') {
      Fail(Fault::kKeyNotString);
      return Step::kFault;
    }
    if (key) key->clear();
    if (!String(key)) return Step::kFault;
    return colon();
  }

  // A member's name, as a view (see FirstMemberView), and its ':'.
  [[gnu::always_inline]] Step memberNameView(std::string_view* name, std::string* scratch) {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ != '"') {
      Fail(Fault::kKeyNotString);
      return Step::kFault;
    }
    const char* start = p_ + 1;
    const char* q = start + PlainRun(start, static_cast<size_t>(end_ - start));
    if (q < end_ && *q == '"') {
      *name = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
    } else {
      scratch->clear();
      if (!String(scratch)) return Step::kFault;
      *name = *scratch;
    }
    return colon();
  }

  // The ':' after a member's name.
  [[gnu::always_inline]] Step colon() {
    SkipSpace();
    if (!More()) return Step::kFault;
    if (*p_ != ':') {
      Fail(Fault::kMissingColon);
      return Step::kFault;
    }
    ++p_;
    return Step::kItem;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Fault fault_ = Fault::kNone;
  size_t faultAt_ = 0;
};

}  // namespace common::json
