// The standard-error logger.
//
// A plain, unbuffered logger for the messages that must reach an operator's
// terminal (configuration loading, IP resolution, the cgroup switch, the HTTP
// listeners, the ZooKeeper client's connection messages, shutdown). Each line
// reads "2026/12/16 04:48:48 main.cpp:42: message", with a line end added when
// the message lacks one. The fatal forms write the line and end the process
// with status 1 through common::Exit. Any thread may call these; one line is
// written with a single write(2).
#pragma once

#include <string>
#include <string_view>

#include "common/base/strfmt.h"

namespace quillon::log {

// The file and line of a call. std::source_location would do, but clang 14
// cannot compile libstdc++'s (it lacks the built-in behind it), and the fuzz
// targets are built with clang; the file and line built-ins both know.
struct SourceLocation {
  const char* file = "";
  unsigned lineNo = 0;
  static constexpr SourceLocation current(const char* f = __builtin_FILE(),
                                          unsigned l = __builtin_LINE()) noexcept {
    return {f, l};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr unsigned line() const noexcept { return lineNo; }
};

// A format text that remembers where it was written.
struct Where {
  std::string_view text;
  SourceLocation loc;
  template <class S>
  Where(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}
};

// The first operand of a print-line call, with the caller's place.
struct WhereArg {
  common::Arg arg;
  SourceLocation loc;
  template <class T>
  WhereArg(const T& v, SourceLocation l = SourceLocation::current())  // NOLINT
      : arg(v), loc(l) {}
};

void StdOutput(const SourceLocation& loc, std::string message);
// Writes the header as of now for a message at `loc` (exposed for tests).
std::string StdHeader(const SourceLocation& loc);

template <class... A>
void StdPrintf(Where f, const A&... a) {
  StdOutput(f.loc, common::Sprintf(f.text, a...));
}
template <class... A>
void StdPrintln(WhereArg first, const A&... a) {
  StdOutput(first.loc, common::SprintArgs(std::vector<common::Arg>{first.arg, common::Arg(a)...}));
}
template <class... A>
[[noreturn]] void StdFatalf(Where f, const A&... a);
template <class... A>
[[noreturn]] void StdFatalln(WhereArg first, const A&... a);

[[noreturn]] void StdFatalOutput(const SourceLocation& loc, std::string message);

template <class... A>
void StdFatalf(Where f, const A&... a) {
  StdFatalOutput(f.loc, common::Sprintf(f.text, a...));
}
template <class... A>
void StdFatalln(WhereArg first, const A&... a) {
  StdFatalOutput(first.loc,
                 common::SprintArgs(std::vector<common::Arg>{first.arg, common::Arg(a)...}));
}

}  // namespace quillon::log
