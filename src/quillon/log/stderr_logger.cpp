/*
 * Builds each log line from a local-time stamp plus the caller's file base name and line, then
 * writes it straight to descriptor 2. The fatal form writes the same line first and only then
 * calls common::Exit(1).
 */
#include "quillon/log/stderr_logger.h"

#include <unistd.h>

#include <ctime>

#include "common/base/clock.h"
#include "common/base/exit.h"

namespace quillon::log {

std::string StdHeader(const SourceLocation& loc) {
  // The time comes from common::GetClock(), so a clock swapped in by tests sets the stamp.
  std::time_t t = std::chrono::system_clock::to_time_t(common::GetClock().Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  // Only the part after the last '/' is kept, so "src/a/main.cpp" gives "main.cpp"; a name without
  // a slash stays whole.
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out = buf;
  out += file;
  out += ':';
  out += std::to_string(loc.line());
  out += ": ";
  return out;
}

void StdOutput(const SourceLocation& loc, std::string message) {
  std::string line = StdHeader(loc);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    // A short write resumes where it stopped; an error or a zero return ends the loop with the
    // rest unwritten.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void StdFatalOutput(const SourceLocation& loc, std::string message) {
  StdOutput(loc, std::move(message));
  common::Exit(1);
}

}  // namespace quillon::log
