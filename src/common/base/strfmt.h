// printf-style and print-line rendering of log messages.
//
// The agent's log formats keep their printf form ("%s", "%d", "%v", "%02d",
// "%.2f"); `Sprintf` renders them with the conventions the logs rely on: %v of
// an error is its message and of no error "<nil>", of a signal "interrupt",
// "terminated" or "quit", of a list "[a b]", of a bool "true"/"false", of a
// float its shortest text. `Sprintln` joins operands with one blank and ends
// with a line end; `Sprint` is the same without the line end. Numbers are
// written without regard to the locale. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"

namespace common {

// A signal as the log lines name it.
struct Signal {
  int signo = 0;
  std::string String() const;  // "interrupt", "terminated", "quit", else "signal N"
};

class Arg {
 public:
  enum class Kind { Int, Uint, Float, Str, Bool, Err, List };

  Arg(bool v) : kind_(Kind::Bool), i_(v) {}  // NOLINT
  Arg(char v) : kind_(Kind::Int), i_(v) {}   // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> &&
                                          !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                                      int> = 0>
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>,
                                      int> = 0>
  Arg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(double v) : kind_(Kind::Float), f_(v) {}                 // NOLINT
  Arg(float v) : kind_(Kind::Float), f_(v) {}                  // NOLINT
  // Texts are borrowed: an Arg lives only for the call that formats it, so
  // a large message is copied once, into the result.
  Arg(const char* v) : kind_(Kind::Str), s_(v ? v : "") {}                  // NOLINT
  Arg(std::string_view v) : kind_(Kind::Str), s_(v) {}                      // NOLINT
  Arg(const std::string& v) : kind_(Kind::Str), s_(v) {}                    // NOLINT
  Arg(const Error& e) : kind_(Kind::Err), own_(e.String()) { s_ = own_; }   // NOLINT
  Arg(const Signal& s) : kind_(Kind::Str), own_(s.String()) { s_ = own_; }  // NOLINT
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::List) {  // NOLINT
    own_ = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) own_ += ' ';
      own_ += Arg(v[i]).V();
    }
    own_ += ']';
    s_ = own_;
  }
  Arg(const Arg& o) { *this = o; }
  Arg& operator=(const Arg& o) {
    kind_ = o.kind_;
    i_ = o.i_;
    u_ = o.u_;
    f_ = o.f_;
    own_ = o.own_;
    s_ = o.ownsText() ? std::string_view(own_) : o.s_;
    return *this;
  }

  Kind kind() const { return kind_; }
  // The default text form (%v).
  std::string V() const;
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  // Appends the default text form to out (no copy of a text on the way).
  void AppendV(std::string* out) const;

 private:
  bool ownsText() const { return !own_.empty() && s_.data() == own_.data(); }

  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string own_;     // the text of an error, a signal or a list
  std::string_view s_;  // the text: borrowed, or own_
};

// The operands are borrowed for the call (the templates below keep them on
// the stack: a log line costs no allocation but its text).
std::string SprintfArgs(std::string_view format, std::span<const Arg> args);
std::string SprintArgs(std::span<const Arg> args);    // blanks between all operands
std::string SprintlnArgs(std::span<const Arg> args);  // the same and a line end

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintfArgs(format, {});
  } else {
    const Arg args[] = {Arg(a)...};
    return SprintfArgs(format, args);
  }
}
template <class... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintArgs({});
  } else {
    const Arg args[] = {Arg(a)...};
    return SprintArgs(args);
  }
}
template <class... A>
std::string Sprintln(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return SprintlnArgs({});
  } else {
    const Arg args[] = {Arg(a)...};
    return SprintlnArgs(args);
  }
}

}  // namespace common
