/*
 * Tests the JSON string decoder and the UTF-8 helpers it uses. DecodeString takes a document and a
 * position just past an opening quote. It returns a StringFault and moves the position either just
 * past the closing quote or to the offending byte. Each table row runs twice, once with an output
 * string and once with a null output, and both runs must agree on fault and position. Further
 * tests decode two strings of one document from given offsets, and check that AppendUtf8 and
 * DecodeUtf8 invert each other on every Unicode scalar value.
 */
#include "common/json/string.h"

#include <gtest/gtest.h>

#include <string>

namespace common::json {
namespace {

// One table row, with pos counted from the start of body. For example, "abc\" tail" ends at 4, one
// past the quote at index 3, and "ab\\x\"" stops at 3, the x after the backslash.
struct Case {
  const char* name;
  std::string body;  // the literal after its opening quote
  StringFault fault;
  std::string text;  // decoded text when there is no fault
  size_t pos;        // just past the closing quote, or where the fault is
};

TEST(DecodeString, Table) {
  // The UTF-8 form of U+FFFD. The rows expect it once for each unpaired surrogate escape and once
  // for each byte of a malformed sequence, so the three bytes of "encoded surrogate" give three.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "abc\" tail", StringFault::kNone, "abc", 4},
      {"empty", "\"", StringFault::kNone, "", 1},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t")", StringFault::kNone, "\"\\/\b\f\n\r\t", 17},
      {"unicode escapes", R"(\u0041\u00e9\u20AC")", StringFault::kNone, "A\xC3\xA9\xE2\x82\xAC",
       19},
      {"escaped NUL", R"(a\u0000b")", StringFault::kNone, std::string("a\0b", 3), 9},
      {"surrogate pair", R"(\uD83D\uDE00")", StringFault::kNone, "\xF0\x9F\x98\x80", 13},
      {"lone high surrogate", R"(\uD800x")", StringFault::kNone, fffd + "x", 8},
      {"lone low surrogate", R"(\uDC00")", StringFault::kNone, fffd, 7},
      {"high then non-surrogate escape", R"(\uD800\u0041")", StringFault::kNone, fffd + "A", 13},
      {"two high surrogates", R"(\uD800\uD800\uDC00")", StringFault::kNone,
       fffd + "\xF0\x90\x80\x80", 19},
      {"high then simple escape", R"(\uD800\n")", StringFault::kNone, fffd + "\n", 9},
      {"valid UTF-8 kept", "\xC3\xA9\xF0\x9F\x98\x80\"", StringFault::kNone,
       "\xC3\xA9\xF0\x9F\x98\x80", 7},
      {"each invalid byte replaced", "a\xFF\xC3\"", StringFault::kNone, "a" + fffd + fffd, 4},
      {"overlong form", "\xC0\xAF\"", StringFault::kNone, fffd + fffd, 3},
      {"encoded surrogate", "\xED\xA0\x80\"", StringFault::kNone, fffd + fffd + fffd, 4},
      {"above U+10FFFF", "\xF4\x90\x80\x80\"", StringFault::kNone, fffd + fffd + fffd + fffd, 5},
      {"truncated sequence", "\xE2\x82\"", StringFault::kNone, fffd + fffd, 3},
      {"DEL is plain", "\x7F\"", StringFault::kNone, "\x7F", 2},
      {"raw control character", "ab\ncd\"", StringFault::kControlCharacter, "", 2},
      {"raw tab", "\t\"", StringFault::kControlCharacter, "", 0},
      {"unknown escape", R"(ab\x")", StringFault::kInvalidEscape, "", 3},
      {"escaped quote is no end", R"(\")", StringFault::kEndOfInput, "", 2},
      {"end after backslash", "ab\\", StringFault::kEndOfInput, "", 3},
      {"no closing quote", "abc", StringFault::kEndOfInput, "", 3},
      {"short \\u", R"(\u12")", StringFault::kInvalidHexEscape, "", 4},
      {"end inside \\u", R"(\u12)", StringFault::kEndOfInput, "", 4},
      {"bad digit after high surrogate", R"(\uD800\u12G4")", StringFault::kInvalidHexEscape, "",
       10},
      {"end after high surrogate's \\u", R"(\uD800\u12)", StringFault::kEndOfInput, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    size_t pos = 0;
    // With an output string, the decoded text is compared only when no fault is expected.
    EXPECT_EQ(DecodeString(c.body, &pos, &out), c.fault);
    EXPECT_EQ(pos, c.pos);
    if (c.fault == StringFault::kNone) {
      EXPECT_EQ(out, c.text);
    }
    // Checking only gives the same verdict at the same place.
    size_t checkPos = 0;
    // A null output means validating without building text.
    EXPECT_EQ(DecodeString(c.body, &checkPos, nullptr), c.fault);
    EXPECT_EQ(checkPos, c.pos);
  }
}

TEST(DecodeString, StartsAtTheGivenOffset) {
  std::string doc = R"({"key":"v\u00e9"})";
  size_t pos = 2;
  std::string out;
  ASSERT_EQ(DecodeString(doc, &pos, &out), StringFault::kNone);
  EXPECT_EQ(out, "key");
  EXPECT_EQ(doc[pos], ':');
  pos += 2;
  out.clear();
  ASSERT_EQ(DecodeString(doc, &pos, &out), StringFault::kNone);
  EXPECT_EQ(out, "v\xC3\xA9");
  EXPECT_EQ(doc.substr(pos), "}");
}

TEST(Utf8, RoundTripsEveryScalarValue) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogate code points are not scalar values and have no valid UTF-8 form.
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string enc;
    AppendUtf8(cp, &enc);
    uint32_t back = 0;
    // DecodeUtf8 returns how many bytes it consumed, which must be the whole encoding.
    ASSERT_EQ(DecodeUtf8(reinterpret_cast<const unsigned char*>(enc.data()), enc.size(), &back),
              enc.size())
        << cp;
    ASSERT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace common::json
