/*
 * Converts between doubles and text with <charconv>, so the locale plays no part. ShortestDigits
 * takes the shortest round-trip scientific text from to_chars and splits it into bare digits and a
 * decimal point position; FormatECMAScript and FormatFloatV each lay those digits out in their own
 * style. FormatFixed and FormatExp round to a precision through one shared helper, and the Parse
 * functions accept a text only when all of it is consumed.
 */
#include "common/base/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace common {

Digits ShortestDigits(double v) {
  Digits d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits.assign(1, '0');
    d.point = 1;
    return d;
  }
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, e.g. 123.45 becomes "1.2345e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);  // d.ddddde[+-]XX
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars refuses a leading '+', so it is skipped, while a '-' is parsed with the number.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c != '.') d.digits.push_back(c);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // For "1.2345e+02" the digits are "12345" and the exponent is 2, so point is 3: 0.12345 * 10^3.
  d.point = exp + 1;
  return d;
}

std::string FormatECMAScript(double v) {
  // Negative zero also returns "0".
  if (v == 0) return "0";
  Digits d = ShortestDigits(v);
  const int k = static_cast<int>(d.digits.size());
  const int n = d.point;
  std::string out = d.negative ? "-" : "";
  // A whole number up to 21 digits, padded with zeros: 1e20 has digits "1" and n=21, which gives
  // "1" followed by 20 zeros.
  if (k <= n && n <= 21) {
    out += d.digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += d.digits.substr(0, n);
    out += '.';
    out += d.digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(-n, '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (k > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    int e = n - 1;
    out += e < 0 ? '-' : '+';
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Digits d = ShortestDigits(v);
  std::string out = d.negative ? "-" : "";
  // Zero keeps its sign here, so -0.0 gives "-0".
  if (v == 0) return out + "0";
  const int k = static_cast<int>(d.digits.size());
  const int exp = d.point - 1;
  // The exponent gets at least two digits: 1e-5 becomes "1e-05".
  if (exp < -4 || exp >= 21) {
    out += d.digits[0];
    if (k > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (d.point <= 0) {
    out += "0.";
    out.append(-d.point, '0');
    out += d.digits;
  } else if (d.point >= k) {
    out += d.digits;
    out.append(d.point - k, '0');
  } else {
    out += d.digits.substr(0, d.point);
    out += '.';
    out += d.digits.substr(d.point);
  }
  return out;
}

namespace {
// The text of a finite double in the given form. The buffer is sized from
// the longest result: a sign, 309 integer digits of the largest double, the
// point, the digits of the precision and an exponent of up to "e-324".
std::string formatFloat(double v, int prec, std::chars_format form) {
  prec = std::clamp(prec, 0, kMaxFormatPrecision);
  std::string out(static_cast<size_t>(prec) + 330, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), v, form, prec);
  if (r.ec != std::errc()) return "%!(BADPREC)";
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}
}  // namespace

std::string FormatFixed(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return formatFloat(v, prec, std::chars_format::fixed);
}

std::string FormatExp(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return formatFloat(v, prec, std::chars_format::scientific);
}

namespace {
template <class T>
std::optional<T> parseWhole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover characters ("12abc") or a value out of range both give nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<int64_t> ParseInt64(std::string_view s) { return parseWhole<int64_t>(s); }
std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (!s.empty() && s[0] == '-') return std::nullopt;
  return parseWhole<uint64_t>(s);
}
// Accepts what from_chars accepts in general format, which includes "inf" and "nan".
std::optional<double> ParseDouble(std::string_view s) { return parseWhole<double>(s); }

}  // namespace common
