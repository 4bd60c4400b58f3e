// Locale-free number texts.
//
// `ShortestDigits` gives the shortest decimal digits that read back to the same
// double; the JSON form (ECMAScript layout) and the log formats (%v of a float)
// lay those digits out in their own ways. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Digits {
  std::string digits;  // significant digits, no leading or trailing zeros ("0" for zero)
  int point = 0;       // the value is 0.<digits> * 10^point
  bool negative = false;
};

// Shortest round-trip digits of a finite double.
Digits ShortestDigits(double v);

// The number as ECMAScript's Number::toString writes it: 5, 0.1, 1e-7,
// 100000000000000000000, 1e+21, -0 as "0". Not for NaN or infinities.
std::string FormatECMAScript(double v);

// The number as a %v or %g of the log formats writes it (shortest digits,
// exponent form below 1e-4 and from 1e21 up, "NaN", "+Inf", "-Inf").
std::string FormatFloatV(double v);

// The largest width or precision the formats take (as Go's fmt does); a
// longer number in a format is refused rather than overflowing.
inline constexpr int kMaxFormatPrecision = 1000000;

// Fixed notation with `prec` digits after the point, correctly rounded
// (round half to even on the exact binary value, as printf does), however
// long the text. `prec` is clamped to 0..kMaxFormatPrecision.
std::string FormatFixed(double v, int prec);

// Exponent notation with `prec` digits after the point ("1.500000e+00").
std::string FormatExp(double v, int prec);

// Parse texts without regard to the locale. The whole text must be a number.
std::optional<int64_t> ParseInt64(std::string_view s);
std::optional<uint64_t> ParseUint64(std::string_view s);
std::optional<double> ParseDouble(std::string_view s);

}  // namespace common
