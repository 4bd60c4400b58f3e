// The format helper, against the C library's snprintf for the numeric
// directives where the two forms agree: %d, %x, %X of signed and unsigned
// 64-bit integers and %f, %F, %e of finite doubles, with any flags, width and
// precision the two define alike. (They differ by design elsewhere: %x of a
// negative number is "-ff", %#x of 0 is "0x0", %g is the shortest form, and
// flags C leaves undefined.)
//
// Layout of an input: byte 0 picks the directive and the operand's type;
// with its top bit set the rest of the input is a format text of its own,
// rendered with a few operands of every kind (only "no crash" is checked
// then). Otherwise byte 1 holds the flags, bytes 2-3 the width, bytes 4-5
// the precision (each up to 1023; the top bit of the high byte: none), and
// bytes 6-13 the operand's bits.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/strfmt.h"
#include "fuzz_check.h"

namespace {

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A width or a precision: -1 for none.
int Amount(const uint8_t* p) {
  if (p[1] & 0x80) return -1;
  return ((p[1] << 8) | p[0]) % 1024;
}

std::string CFormat(const std::string& spec, const char* length, char verb, auto value) {
  std::string f = spec + length + verb;
  int n = std::snprintf(nullptr, 0, f.c_str(), value);
  fuzz::FuzzCheck(n >= 0, "snprintf failed");
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

void Compare(const std::string& ours, const std::string& theirs, const std::string& format) {
  if (ours == theirs) return;
  fuzz::FuzzFail("format " + format + ": Sprintf gave \"" + ours + "\", snprintf \"" + theirs +
                 "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 0x80) {
    std::string_view format(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<common::Arg> args{
        int64_t{-42},          uint64_t{42}, 2.5, -1e308, "text", true, common::Error("failed"),
        std::vector<int>{1, 2}};
    (void)common::SprintfArgs(format, args);
    return 0;
  }
  if (size < 14) return 0;
  static const char kVerbs[] = {'d', 'x', 'X', 'f', 'F', 'e'};
  const char verb = kVerbs[(data[0] & 0x7f) % 6];
  const bool isUnsigned = (data[0] & 0x40) != 0;
  bool minus = data[1] & 1, plus = data[1] & 2, space = data[1] & 4, zero = data[1] & 8,
       sharp = data[1] & 16;
  const int width = Amount(data + 2);
  const int prec = Amount(data + 4);
  const uint64_t bits = Le64(data + 6);

  bool integer = verb == 'd' || verb == 'x' || verb == 'X';
  if (integer && verb != 'd' && !isUnsigned && static_cast<int64_t>(bits) < 0) return 0;
  // Flags whose meaning differs, or that C leaves undefined, for this case.
  sharp = sharp && (verb == 'x' || verb == 'X') && bits != 0;
  if (integer && (isUnsigned || verb != 'd')) plus = space = false;

  std::string spec = "%";
  if (minus) spec += '-';
  if (plus) spec += '+';
  if (space) spec += ' ';
  if (zero) spec += '0';
  if (sharp) spec += '#';
  if (width >= 0) spec += std::to_string(width);
  if (prec >= 0) spec += "." + std::to_string(prec);
  const std::string format = spec + verb;

  if (integer) {
    if (isUnsigned) {
      Compare(common::Sprintf(format, bits), CFormat(spec, "ll", verb == 'd' ? 'u' : verb, bits),
              format);
    } else {
      auto v = static_cast<int64_t>(bits);
      Compare(common::Sprintf(format, v), CFormat(spec, "ll", verb, static_cast<long long>(v)),
              format);
    }
    return 0;
  }
  double v;
  std::memcpy(&v, &bits, sizeof v);
  if (!std::isfinite(v)) return 0;
  Compare(common::Sprintf(format, v), CFormat(spec, "", verb, v), format);
  return 0;
}
