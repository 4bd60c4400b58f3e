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

#include <source_location>
#include <string>
#include <string_view>

#include "common/base/strfmt.h"

namespace quillon::log {

// A format text that remembers where it was written.
struct Where {
  std::string_view text;
  std::source_location loc;
  template <class S>
  Where(const S& s, std::source_location l = std::source_location::current())  // NOLINT
      : text(s), loc(l) {}
};

// The first operand of a print-line call, with the caller's place.
struct WhereArg {
  common::Arg arg;
  std::source_location loc;
  template <class T>
  WhereArg(const T& v, std::source_location l = std::source_location::current())  // NOLINT
      : arg(v), loc(l) {}
};

void StdOutput(const std::source_location& loc, std::string message);
// Writes the header as of now for a message at `loc` (exposed for tests).
std::string StdHeader(const std::source_location& loc);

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

[[noreturn]] void StdFatalOutput(const std::source_location& loc, std::string message);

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
