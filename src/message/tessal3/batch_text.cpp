#include "message/tessal3/batch_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace message::tessal3 {

namespace {

using ::tessal3::TransferRequest;
using ::tessal3::TransferStringRequest;

// How the runtime's UTF-8-safe C escaping writes a byte: 0 as it is (every
// byte from 0x80 up, valid UTF-8 or not), kOctal as a three-digit octal
// escape, else a backslash and the letter given.
constexpr char kOctal = 1;
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kOctal;
  t[0x7f] = kOctal;
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\''] = '\'';
  t['\\'] = '\\';
  return t;
}();

// Most bytes of a number: "-1.2345678901234567e-308", "-9223372036854775808".
constexpr size_t kNumberRoom = 32;
// Most bytes of the names, blanks and punctuation of one value.
constexpr size_t kValueRoom = 160 + 3 * kNumberRoom;

bool holdsUndeclared(const google::protobuf::Message& msg) {
  return !msg.GetReflection()->GetUnknownFields(msg).empty();
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* putDigits(char* p, const char* digits, int n) {
  std::memcpy(p, digits, static_cast<size_t>(n));
  return p + n;
}

char* putZeros(char* p, int n) {
  std::memset(p, '0', static_cast<size_t>(n));
  return p + n;
}

// "%.15g" when that reads back as `v`, else "%.17g", as the runtime's
// printer does; for the few doubles below the normal range, where fewer
// digits than 15 can read back while "%.15g" still gives 15.
char* putDoubleByPrecision(char* p, double v) {
  char* end = std::to_chars(p, p + kNumberRoom, v, std::chars_format::general, 15).ptr;
  double back = 0;
  if (std::from_chars(p, end, back).ptr == end && back == v) return end;
  return std::to_chars(p, p + kNumberRoom, v, std::chars_format::general, 17).ptr;
}

// The runtime's double form: "inf", "-inf", "nan", else "%.15g" when that
// reads back as the same double, else "%.17g".
//
// For a normal double whose shortest reading-back form has at most 15
// significant digits, "%.15g" gives exactly those digits (the value lies
// within half a unit in the last place of 15 digits from them), and nothing
// shorter than 16 digits reads back otherwise. So the shortest digits decide,
// laid out as "%g" with precision 15 does.
char* putDouble(char* p, double v) {
  if (std::isnan(v)) return put(p, "nan");
  if (std::isinf(v)) return put(p, v > 0 ? "inf" : "-inf");
  if (v == 0) return put(p, std::signbit(v) ? "-0" : "0");
  if (std::fabs(v) < std::numeric_limits<double>::min()) return putDoubleByPrecision(p, v);

  // [-]d[.ddd]e(+|-)dd[d]
  char sci[kNumberRoom];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* s = sci;
  const bool negative = *s == '-';
  if (negative) ++s;
  char digits[20];
  int n = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  ++s;
  const bool negativeExp = *s++ == '-';
  int exp = 0;
  for (; s < end; ++s) exp = exp * 10 + (*s - '0');
  if (negativeExp) exp = -exp;
  while (n > 1 && digits[n - 1] == '0') --n;
  if (n > 15) return std::to_chars(p, p + kNumberRoom, v, std::chars_format::general, 17).ptr;

  if (negative) *p++ = '-';
  if (exp < -4 || exp >= 15) {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      p = putDigits(p, digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) *p++ = '0';
    return std::to_chars(p, p + 3, mag).ptr;
  }
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    p = putZeros(p, -exp - 1);
    return putDigits(p, digits, n);
  }
  if (n <= exp + 1) return putZeros(putDigits(p, digits, n), exp + 1 - n);
  p = putDigits(p, digits, exp + 1);
  *p++ = '.';
  return putDigits(p, digits + exp + 1, n - exp - 1);
}

// Writes into a string through a pointer, after what the string holds.
// `Reserve` makes room for at most `n` further bytes; the writes after it
// stay within that room.
class Writer {
 public:
  Writer(std::string& out, size_t expected) : out_(out), start_(out.size()) {
    out_.resize(start_ + expected);
    p_ = out_.data() + start_;
  }

  void Reserve(size_t n) {
    const size_t used = static_cast<size_t>(p_ - out_.data());
    if (out_.size() - used >= n) return;
    out_.resize(std::max(used + n, 2 * out_.size()));
    p_ = out_.data() + used;
  }

  // Single-line mode ends every field with a blank; the text does not.
  void Finish() {
    if (p_ != out_.data() + start_ && p_[-1] == ' ') --p_;
    out_.resize(static_cast<size_t>(p_ - out_.data()));
  }

  void Literal(std::string_view s) { p_ = put(p_, s); }

  void Text(std::string_view name, std::string_view v) {
    if (v.empty()) return;
    p_ = put(p_, name);
    *p_++ = '"';
    const char* s = v.data();
    const char* end = s + v.size();
    while (s < end) {
      const char* run = s;
      while (s < end && kEscape[static_cast<uint8_t>(*s)] == 0) ++s;
      p_ = put(p_, std::string_view(run, static_cast<size_t>(s - run)));
      if (s == end) break;
      const auto b = static_cast<uint8_t>(*s++);
      *p_++ = '\\';
      if (kEscape[b] == kOctal) {
        *p_++ = static_cast<char>('0' + (b >> 6));
        *p_++ = static_cast<char>('0' + ((b >> 3) & 7));
        *p_++ = static_cast<char>('0' + (b & 7));
      } else {
        *p_++ = kEscape[b];
      }
    }
    p_ = put(p_, "\" ");
  }

  void Masked(std::string_view name, size_t len) {
    if (len == 0) return;
    p_ = put(p_, name);
    *p_++ = '"';
    std::memset(p_, '*', len);
    p_ += len;
    p_ = put(p_, "\" ");
  }

  // Proto3 keeps a double whose bits are not all zero, so -0 is written.
  void Double(std::string_view name, double v) {
    if (std::bit_cast<uint64_t>(v) == 0) return;
    p_ = put(p_, name);
    p_ = putDouble(p_, v);
    *p_++ = ' ';
  }

  void Int(std::string_view name, int64_t v) {
    if (v == 0) return;
    p_ = put(p_, name);
    p_ = std::to_chars(p_, p_ + kNumberRoom, v).ptr;
    *p_++ = ' ';
  }

 private:
  std::string& out_;
  const size_t start_;
  char* p_;
};

// Escaping writes at most four bytes for one.
size_t textRoom(const std::string& s) { return 4 * s.size(); }

size_t valueRoom(const TransferRequest::MetricValue& v) {
  return kValueRoom + textRoom(v.metric()) + textRoom(v.endpoint()) + textRoom(v.tags()) +
         textRoom(v.metrictype());
}

size_t valueRoom(const TransferStringRequest::MetricValue& v) {
  return kValueRoom + textRoom(v.metric()) + textRoom(v.endpoint()) + textRoom(v.tags()) +
         textRoom(v.value());
}

// A little over the usual size of a value's text (names, blanks and numbers
// take about 120 bytes), so that the first allocation holds the whole text.
size_t valueGuess(const TransferRequest::MetricValue& v) {
  return 140 + v.metric().size() + v.endpoint().size() + v.tags().size() + v.metrictype().size();
}

size_t valueGuess(const TransferStringRequest::MetricValue& v) {
  return 140 + v.metric().size() + v.endpoint().size() + v.tags().size() + v.value().size();
}

void writeValue(Writer& w, const TransferRequest::MetricValue& v) {
  w.Literal("MetricValues { ");
  w.Text("Metric: ", v.metric());
  w.Text("Endpoint: ", v.endpoint());
  w.Text("Tags: ", v.tags());
  w.Double("Value: ", v.value());
  w.Int("Timestamp: ", v.timestamp());
  w.Text("MetricType: ", v.metrictype());
  w.Int("Frequency: ", v.frequency());
  w.Literal("} ");
}

void writeValue(Writer& w, const TransferStringRequest::MetricValue& v) {
  w.Literal("MetricValues { ");
  w.Text("Metric: ", v.metric());
  w.Text("Endpoint: ", v.endpoint());
  w.Text("Tags: ", v.tags());
  w.Text("Value: ", v.value());
  w.Int("Timestamp: ", v.timestamp());
  w.Literal("} ");
}

template <class Values>
bool render(std::string& out, std::string_view sessionId, std::string_view ip, const Values& values,
            std::string_view token) {
  size_t guess = 64 + sessionId.size() + ip.size() + token.size();
  for (const auto& v : values) {
    if (holdsUndeclared(v)) return false;
    guess += valueGuess(v);
  }
  Writer w(out, guess);
  w.Reserve(kValueRoom + 4 * (sessionId.size() + ip.size()));
  w.Text("SessionId: ", sessionId);
  w.Text("Ip: ", ip);
  for (const auto& v : values) {
    w.Reserve(valueRoom(v));
    writeValue(w, v);
  }
  w.Reserve(kValueRoom + token.size());
  w.Masked("Token: ", token.size());
  w.Finish();
  return true;
}

template <class Request>
bool renderRequest(std::string& out, const Request& req) {
  if (holdsUndeclared(req)) return false;
  return render(out, req.sessionid(), req.ip(), req.metricvalues(), req.token());
}

template <class Request>
std::optional<std::string> requestText(const Request& req) {
  std::string out;
  if (!renderRequest(out, req)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> BatchLogText(const TransferRequest& req) { return requestText(req); }

std::optional<std::string> BatchLogText(const TransferStringRequest& req) {
  return requestText(req);
}

std::optional<std::string> BatchLogText(std::string_view sessionId, std::string_view ip,
                                        const std::vector<TransferRequest::MetricValue>& values,
                                        std::string_view token) {
  std::string out;
  if (!render(out, sessionId, ip, values, token)) return std::nullopt;
  return out;
}

bool AppendBatchLogText(const TransferRequest& req, std::string* out) {
  return renderRequest(*out, req);
}

bool AppendBatchLogText(std::string_view sessionId, std::string_view ip,
                        const std::vector<TransferRequest::MetricValue>& values,
                        std::string_view token, std::string* out) {
  return render(*out, sessionId, ip, values, token);
}

bool AppendBatchLogText(
    std::string_view sessionId, std::string_view ip,
    const google::protobuf::RepeatedPtrField<TransferRequest::MetricValue>& values,
    std::string_view token, std::string* out) {
  return render(*out, sessionId, ip, values, token);
}

}  // namespace message::tessal3
