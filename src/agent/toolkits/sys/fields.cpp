/*
 * Splits text at ASCII white space, takes lines off the front of a buffer, trims, and builds the
 * error for an unparsable number, all without allocating beyond the returned vector and the error
 * text.
 */
#include "agent/toolkits/sys/fields.h"

namespace agent::sys {

namespace {
// The six characters the C locale counts as space, tested directly so the result never depends on
// the process locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  FieldsInto(s, out);
  return out;
}

void FieldsInto(std::string_view s, std::vector<std::string_view>& out) {
  // Cleared first so that a vector reused across lines holds only this line's fields.
  out.clear();
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < n && !isSpace(s[i])) ++i;
    // The test keeps trailing white space from adding an empty field: " a b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
}

bool NextLine(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    line = text;
    text = {};
  } else {
    line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // A CR is removed only before a "\n"; a last line with no line end keeps a trailing CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

common::Error NumberError(std::string_view text) {
  return common::Error("parsing \"" + std::string(text) + "\": invalid syntax");
}

}  // namespace agent::sys
