// The lexer under both JSON readers: each fault kind at its byte, numbers as
// scanned, and where the member and element loops hand over to the reader.
#include "common/json/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace common::json {
namespace {

// A whole value read with nothing but the lexer, as a reader would.
bool skipValue(Lexer& lex) {
  lex.SkipSpace();
  if (!lex.More()) return false;
  switch (lex.Peek()) {
    case '"':
      return lex.String(nullptr);
    case 't':
      return lex.Literal("true");
    case 'f':
      return lex.Literal("false");
    case 'n':
      return lex.Literal("null");
    case '{': {
      Lexer::Step s = lex.FirstMember(nullptr);
      for (; s == Lexer::Step::kItem; s = lex.NextMember(nullptr)) {
        if (!skipValue(lex)) return false;
      }
      return s == Lexer::Step::kEnd;
    }
    case '[': {
      Lexer::Step s = lex.FirstElement();
      for (; s == Lexer::Step::kItem; s = lex.NextElement()) {
        if (!skipValue(lex)) return false;
      }
      return s == Lexer::Step::kEnd;
    }
    default:
      if (Lexer::KindOf(lex.Peek()) != Kind::kNumber) return lex.Fail(Fault::kInvalidValueStart);
      std::string_view text;
      bool integer;
      return lex.Number(&text, &integer);
  }
}

TEST(Lexer, FaultsByKindAndPlace) {
  struct Case {
    std::string text;
    Fault fault;
    size_t at;
  } cases[] = {
      {R"({"a": [1, -2.5e+3, true, false, null, "x\u00e9"], "b": {}})", Fault::kNone, 0},
      {" [ ] ", Fault::kNone, 0},
      {"", Fault::kEndOfInput, 0},
      {"[1,", Fault::kEndOfInput, 3},
      {R"({"a")", Fault::kEndOfInput, 4},
      {R"(["ab)", Fault::kEndOfInputInString, 4},
      {"[\"a\nb\"]", Fault::kControlCharacter, 3},
      {R"(["a\qb"])", Fault::kInvalidEscape, 4},
      {R"(["\u12x4"])", Fault::kInvalidHexEscape, 6},
      {"[trux]", Fault::kInvalidLiteral, 4},
      {"[nul", Fault::kEndOfInput, 4},
      {"[-x]", Fault::kInvalidNumber, 2},
      {"[-", Fault::kEndOfInput, 2},
      {"[1.x]", Fault::kInvalidFraction, 3},
      {"[1.", Fault::kEndOfInput, 3},
      {"[1e+x]", Fault::kInvalidExponent, 4},
      {"[1e", Fault::kEndOfInput, 3},
      {"[+1]", Fault::kInvalidValueStart, 1},
      {"{1:2}", Fault::kKeyNotString, 1},
      {R"({"a":1,})", Fault::kKeyNotString, 7},  // no member after a comma
      {R"({"a" 1})", Fault::kMissingColon, 5},
      {R"({"a":1 "b":2})", Fault::kAfterMember, 7},
      {"[1 2]", Fault::kAfterElement, 3},
      {"[01]", Fault::kAfterElement, 2},  // a number ends after a leading zero
      {"[1] x", Fault::kDataAfterValue, 4},
      {"{}{}", Fault::kDataAfterValue, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lexer lex(c.text);
    const bool ok = skipValue(lex) && lex.End();
    EXPECT_EQ(ok, c.fault == Fault::kNone);
    EXPECT_EQ(lex.fault(), c.fault);
    if (c.fault != Fault::kNone) {
      EXPECT_EQ(lex.fault_offset(), c.at);
    }
  }
}

TEST(Lexer, FirstFaultStays) {
  Lexer lex("[x");
  lex.Advance();
  EXPECT_FALSE(lex.Fail(Fault::kInvalidValueStart));
  lex.Advance();
  EXPECT_FALSE(lex.Fail(Fault::kEndOfInput));
  EXPECT_EQ(lex.fault(), Fault::kInvalidValueStart);
  EXPECT_EQ(lex.fault_offset(), 1u);
}

TEST(Lexer, NumbersAsScanned) {
  struct Case {
    std::string text;
    std::string literal;
    bool integer;
    size_t after;
  } cases[] = {
      {"0", "0", true, 1},           {"-0,", "-0", true, 2},
      {"123}", "123", true, 3},      {"-9223372036854775809]", "-9223372036854775809", true, 20},
      {"1.50", "1.50", false, 4},    {"2E10 ", "2E10", false, 4},
      {"15e-1x", "15e-1", false, 5}, {"0.0e+0", "0.0e+0", false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Lexer lex(c.text);
    std::string_view literal;
    bool integer = !c.integer;
    ASSERT_TRUE(lex.Number(&literal, &integer));
    EXPECT_EQ(literal, c.literal);
    EXPECT_EQ(integer, c.integer);
    EXPECT_EQ(lex.pos(), c.after);
  }
}

// A walk stands just past the ':' of a member and the ',' before an element,
// before any white space, so that a reader decides on its own what it checks
// there first.
TEST(Lexer, WalksStopBeforeWhiteSpace) {
  const std::string text = R"({ "ab\n" :  1 , "c":[ 7 ,  8]})";
  Lexer lex(text);
  std::string key;
  std::vector<std::string> keys;
  std::vector<size_t> memberAt, elementAt;
  Lexer::Step s = lex.FirstMember(&key);
  for (; s == Lexer::Step::kItem; s = lex.NextMember(&key)) {
    keys.push_back(key);
    memberAt.push_back(lex.pos());
    lex.SkipSpace();
    if (lex.Peek() != '[') {
      ASSERT_TRUE(skipValue(lex));
      continue;
    }
    Lexer::Step e = lex.FirstElement();
    for (; e == Lexer::Step::kItem; e = lex.NextElement()) {
      elementAt.push_back(lex.pos());
      ASSERT_TRUE(skipValue(lex));
    }
    ASSERT_EQ(e, Lexer::Step::kEnd);
  }
  ASSERT_EQ(s, Lexer::Step::kEnd);
  EXPECT_TRUE(lex.End());
  EXPECT_EQ(keys, (std::vector<std::string>{"ab\n", "c"}));
  EXPECT_EQ(memberAt, (std::vector<size_t>{10, 20}));
  // The first element after the space that telling "[ ]" apart needs.
  EXPECT_EQ(elementAt, (std::vector<size_t>{22, 25}));
}

}  // namespace
}  // namespace common::json
