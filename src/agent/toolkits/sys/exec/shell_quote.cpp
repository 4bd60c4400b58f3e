/*
 * Wraps text as one single-quoted shell word.
 */
#include "agent/toolkits/sys/exec/shell_quote.h"

namespace agent::sys {

std::string ShellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace agent::sys
