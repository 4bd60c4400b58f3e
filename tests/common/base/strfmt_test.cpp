/*
 * Checks the formatting helpers against fixed expected texts: the Sprintf verbs and their error
 * markers, Sprint and Sprintln joining with spaces, the shortest round-trip and ECMAScript number
 * layouts, and the strict parsers. Long fixed and exponent forms are compared with what snprintf
 * prints for the same format and value, through cFormat. One test pins what happens when a width
 * or precision has too many digits to fit an int: the rest of the format is given up.
 */
#include "common/base/strfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>

#include "common/base/number.h"

namespace common {
namespace {

// %v of a double gives the shortest text that reads back as the same double, so 0.1 + 0.2 shows
// its seventeenth digit; %.2f of 2.675 gives 2.67 because the stored double lies just under 2.675,
// and %.1f of the exact tie 0.25 rounds to the even 0.2.
TEST(Sprintf, VerbsAndValues) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d|%s|%v", 42, "x", Error()), "42|x|<nil>"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%02d:%02d", 5, 17), "05:17"},
      {Sprintf("%v", Signal{SIGINT}), "interrupt"},
      {Sprintf("%v", Signal{SIGTERM}), "terminated"},
      {Sprintf("%v", Signal{SIGQUIT}), "quit"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 100.0), "100"},
      {Sprintf("%.2f", 2.675), "2.67"},
      {Sprintf("%.1f", 0.25), "0.2"},
      {Sprintf("%5s|%-3d|", "ab", 7), "   ab|7  |"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v", -3), "-3"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprint("a", 1, 2.5), "a 1 2.5"},
      {Sprintln("[main] get memory info failed:", Error("x")),
       "[main] get memory info failed: x\n"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// What the C library prints for the same format and value.
std::string cFormat(const char* format, double v) {
  // With a null buffer and size 0, snprintf writes nothing and returns the length the text needs,
  // not counting the terminating NUL.
  int n = std::snprintf(nullptr, 0, format, v);
  // One extra byte holds the NUL that snprintf writes; the resize below cuts it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Every format is crossed with every value, so %.1000f of 1e308 is 309 integer digits, a point and
// 1000 fraction digits; SCOPED_TRACE names the pair that failed.
TEST(Sprintf, LongFloatTextsMatchTheCLibrary) {
  // Texts far longer than any fixed buffer: 309 integer digits, long
  // precisions, and widths.
  const double values[] = {1e308, -1e308, std::numeric_limits<double>::max(), 5e-324, 0.1, -2.5};
  const char* formats[] = {"%.100f", "%.0f", "%.1000f", "%.100e", "%.1000e", "%500.3f", "%-400.2e"};
  for (const char* f : formats) {
    for (double v : values) {
      SCOPED_TRACE(std::string(f) + " " + std::to_string(v));
      EXPECT_EQ(Sprintf(f, v), cFormat(f, v));
    }
  }
  // FormatFixed and FormatExp take the precision as an argument and must match the printf format
  // with that precision.
  EXPECT_EQ(FormatFixed(1e308, 100), cFormat("%.100f", 1e308));
  EXPECT_EQ(FormatExp(-1e308, 400), cFormat("%.400e", -1e308));
}

TEST(Sprintf, HugeWidthsAndPrecisionsDoNotOverflow) {
  // Ten or more digits would overflow an int; such a number gives up on the
  // rest of the format instead.
  EXPECT_EQ(Sprintf("%10000000000d|", 1), "%!(NOVERB)%!(EXTRA int=1)");
  // The text before the bad verb is kept, then NOVERB, and the unused argument is reported as
  // EXTRA with its type.
  EXPECT_EQ(Sprintf("a%.99999999999f", 1.5), "a%!(NOVERB)%!(EXTRA float64=1.5)");
  EXPECT_EQ(Sprintf("%2147483648.2147483648f", 1.5), "%!(NOVERB)%!(EXTRA float64=1.5)");
  // Up to the limit the number is honoured.
  EXPECT_EQ(Sprintf("%12d|", 7), cFormat("%12.0f|", 7));
  EXPECT_EQ(Sprintf("%.20f", 0.1), cFormat("%.20f", 0.1));
  EXPECT_EQ(FormatFixed(0.5, -3), "0");  // a negative precision is taken as 0
}

// The exponent form starts at 1e21 and below 1e-6, so 1e20 is written in full and 1e-7 has no
// padded exponent digits, unlike the 1e-05 that %v gives; negative zero prints as 0.
TEST(Number, ECMAScriptLayout) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {5, "5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-0.0, "0"},
      {0.000001, "0.000001"},
      {123.456, "123.456"},
      {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatECMAScript(c.v), c.want) << c.want;
}

// 9223372036854775808 is one past the largest int64 and must fail rather than wrap; ParseUint64
// refuses a leading minus.
TEST(Number, StrictParsing) {
  EXPECT_EQ(ParseInt64("12"), 12);
  EXPECT_FALSE(ParseInt64("12x"));
  EXPECT_FALSE(ParseInt64(""));
  EXPECT_FALSE(ParseInt64("9223372036854775808"));
  EXPECT_FALSE(ParseUint64("-1"));
  EXPECT_EQ(ParseDouble("1e3"), 1000.0);
}

}  // namespace
}  // namespace common
