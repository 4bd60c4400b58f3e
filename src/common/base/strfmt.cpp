/*
 * Renders printf-style format strings over a span of Arg values. SprintfArgs scans the format
 * once, parses flags, width and precision into a Spec, takes one Arg per verb and passes it to
 * formatOne, which dispatches on the verb and the Arg's kind. Numbers go through integer or the
 * number.h formatters, and each result passes through pad for width. Mismatches are written inline
 * rather than failing: a wrong kind gives %!verb(type=value), a missing operand %!verb(MISSING),
 * and leftover operands a trailing %!(EXTRA ...).
 */
#include "common/base/strfmt.h"

#include <cmath>
#include <csignal>
#include <cstdio>

#include "common/base/number.h"

namespace common {

std::string Signal::String() const {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(signo);
  }
}

std::string Arg::V() const {
  switch (kind_) {
    case Kind::Int:
      return std::to_string(i_);
    case Kind::Uint:
      return std::to_string(u_);
    case Kind::Float:
      return FormatFloatV(f_);
    case Kind::Bool:
      // A bool is stored in i_.
      return i_ ? "true" : "false";
    case Kind::Str:
    case Kind::Err:
    case Kind::List:
      return std::string(s_);
  }
  // Reached only for a value outside the enum.
  return std::string(s_);
}

// The text kinds append their view directly, with no temporary string as V would build.
void Arg::AppendV(std::string* out) const {
  switch (kind_) {
    case Kind::Str:
    case Kind::Err:
    case Kind::List:
      out->append(s_);
      return;
    default:
      out->append(V());
  }
}

namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // Width and precision are -1 when the format gives none.
  int width = -1;
  int prec = -1;
};

// A '-' flag pads on the right and wins over '0'. Zero padding goes after a sign, so "-5" at width
// 5 becomes "-0005"; non-numeric text is always padded with blanks.
std::string pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, n, '0');
    return s;
  }
  return std::string(n, ' ') + s;
}

// A minus sign wins over '+', and '+' wins over ' '.
std::string sign(std::string s, bool neg, const Spec& sp) {
  if (neg) return "-" + s;
  if (sp.plus) return "+" + s;
  if (sp.space) return " " + s;
  return s;
}

// Bytes from 0x80 up are copied unchanged; other control bytes become \xNN.
std::string quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        o += "\\\"";
        break;
      case '\\':
        o += "\\\\";
        break;
      case '\n':
        o += "\\n";
        break;
      case '\r':
        o += "\\r";
        break;
      case '\t':
        o += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Int:
      return "int";
    case Arg::Kind::Uint:
      return "uint";
    case Arg::Kind::Float:
      return "float64";
    case Arg::Kind::Str:
      return "string";
    case Arg::Kind::Bool:
      return "bool";
    case Arg::Kind::Err:
      return "error";
    case Arg::Kind::List:
      return "slice";
  }
  return "?";
}

std::string bad(char verb, const Arg& a) {
  return std::string("%!") + verb + "(" + typeName(a) + "=" + a.V() + ")";
}

// Example: 255 in base 16 with '#', '0' and width 8 gives the prefix "0x" and digits "ff", and
// four zeros are inserted between them: "0x0000ff".
std::string integer(uint64_t mag, bool neg, int base, bool upper, const Spec& sp) {
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A precision of 0 writes no digit for 0, as printf does.
  while (mag || (digits.empty() && sp.prec != 0)) {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  }
  // A precision pads the digits themselves: 7 at precision 3 gives "007".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, sp.prec - digits.size(), '0');
  std::string prefix = sign("", neg, sp);
  if (sp.sharp && base == 16) prefix += upper ? "0X" : "0x";
  // Zero padding goes between the sign and "0x" and the digits.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0 &&
      prefix.size() + digits.size() < static_cast<size_t>(sp.width)) {
    digits.insert(0, static_cast<size_t>(sp.width) - prefix.size() - digits.size(), '0');
  }
  // The zero flag is cleared because any zero fill is already in the digits, so pad adds only
  // blanks.
  Spec s2 = sp;
  s2.zero = false;
  return pad(prefix + digits, s2, true);
}

std::string formatOne(char verb, const Spec& sp, const Arg& a) {
  using K = Arg::Kind;
  switch (verb) {
    case 'v':
      if (a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Float) {
        if (a.kind() == K::Float) {
          double f = a.f();
          // The magnitude is formatted and the sign re-added through sign, so the '+' and ' '
          // flags apply to floats too.
          std::string t = FormatFloatV(f < 0 ? -f : f);
          return pad(sign(t, f < 0, sp), sp, true);
        }
        // Integers under %v take the %d path, so width, precision and flags act exactly as with
        // %d.
        return formatOne('d', sp, a);
      }
      return pad(a.V(), sp, false);
    case 'd':
      if (a.kind() == K::Int) {
        int64_t v = a.i();
        // Negating in unsigned arithmetic gives the magnitude even of the smallest int64:
        // 9223372036854775808.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return integer(mag, v < 0, 10, false, sp);
      }
      if (a.kind() == K::Uint) return integer(a.u(), false, 10, false, sp);
      return bad(verb, a);
    case 'x':
    case 'X':
      if (a.kind() == K::Int) {
        int64_t v = a.i();
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        return integer(mag, v < 0, 16, verb == 'X', sp);
      }
      if (a.kind() == K::Uint) return integer(a.u(), false, 16, verb == 'X', sp);
      // A text under %x gives two hex digits per byte: "Hi" becomes "4869".
      if (a.kind() == K::Str) {
        std::string o;
        const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        for (unsigned char c : a.s()) {
          o += set[c >> 4];
          o += set[c & 15];
        }
        return pad(o, sp, false);
      }
      return bad(verb, a);
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double f;
      if (a.kind() == K::Float)
        f = a.f();
      else if (a.kind() == K::Int)
        return bad(verb, a);
      else
        return bad(verb, a);
      // The sign bit makes negative zero count as negative, so %f of -0.0 gives "-0.000000".
      bool neg = f < 0 || (f == 0 && std::signbit(f));
      double m = neg ? -f : f;
      std::string t;
      if (verb == 'e')
        t = FormatExp(m, sp.prec < 0 ? 6 : sp.prec);
      else if (verb == 'g')
        t = FormatFloatV(m);
      else
        t = FormatFixed(m, sp.prec < 0 ? 6 : sp.prec);
      return pad(sign(t, neg, sp), sp, true);
    }
    case 's':
      if (a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Float) return bad(verb, a);
      {
        std::string t = a.V();
        // Precision truncates in bytes: %.3s of "hello" gives "hel".
        if (sp.prec >= 0 && static_cast<int>(t.size()) > sp.prec) t.resize(sp.prec);
        return pad(t, sp, false);
      }
    case 'q':
      if (a.kind() == K::Str || a.kind() == K::Err) return pad(quote(a.s()), sp, false);
      return bad(verb, a);
    case 't':
      if (a.kind() == K::Bool) return pad(a.V(), sp, false);
      return bad(verb, a);
    case 'c':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        std::string o(1, static_cast<char>(a.kind() == K::Int ? a.i() : a.u()));
        return pad(o, sp, false);
      }
      return bad(verb, a);
    default:
      // An unknown verb still shows the operand's type and value.
      return std::string("%!") + verb + "(" + typeName(a) + "=" + a.V() + ")";
  }
}

}  // namespace

std::string SprintfArgs(std::string_view f, std::span<const Arg> args) {
  std::string out;
  size_t need = f.size();
  // The reserve is an estimate: full length for texts and 24 bytes for every other operand.
  for (const Arg& a : args) need += a.kind() == Arg::Kind::Str ? a.s().size() : 24;
  out.reserve(need);
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end of the format.
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    // A width or precision above kMaxFormatPrecision is a crazy long number
    // (Go's fmt gives up on it the same way): the rest of the format is
    // taken as consumed, and no integer overflows.
    bool tooLarge = false;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // The limit is checked before each multiply, so the width stays below about ten times
      // kMaxFormatPrecision and never overflows.
      if (sp.width > kMaxFormatPrecision) tooLarge = true;
      if (tooLarge) break;
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (!tooLarge && i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        if (sp.prec > kMaxFormatPrecision) tooLarge = true;
        if (tooLarge) break;
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    // An oversized number consumes the rest of the format, which ends up as NOVERB.
    if (tooLarge) i = f.size();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // "%%", even with flags or a width, writes one '%' and takes no operand.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    // The common case of a text without width or precision goes straight in.
    if ((verb == 's' || verb == 'v') && sp.width < 0 && sp.prec < 0 &&
        (a.kind() == Arg::Kind::Str || a.kind() == Arg::Kind::Err || a.kind() == Arg::Kind::List)) {
      a.AppendV(&out);
      continue;
    }
    out += formatOne(verb, sp, a);
  }
  // Example: Sprintf("%d", 1, "a") gives "1%!(EXTRA string=a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]) + "=" + args[k].V();
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::span<const Arg> args) {
  std::string out;
  // One more than the blanks: room for the line end of SprintlnArgs.
  size_t need = args.size() + 1;
  for (const Arg& a : args) need += a.kind() == Arg::Kind::Str ? a.s().size() : 24;
  out.reserve(need);
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    args[i].AppendV(&out);
  }
  return out;
}

std::string SprintlnArgs(std::span<const Arg> args) {
  std::string out = SprintArgs(args);
  out += '\n';
  return out;
}

}  // namespace common
