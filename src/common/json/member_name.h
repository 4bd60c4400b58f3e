// How the agent's JSON readers match member names to the names of their
// fields: without regard to ASCII letter case (bytes of 0x80 and above must
// be equal), an exact match taking precedence.
//
// Pure functions; any thread may call them.
#pragma once

#include <string_view>

namespace common::json {

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first element of [first, last) whose name (`nameOf(element)`) is `key`
// exactly, else the first whose name equals it without regard to letter
// case; `last` for none.
template <class It, class NameOf>
It FindMemberName(It first, It last, std::string_view key, NameOf nameOf) {
  for (It it = first; it != last; ++it) {
    if (std::string_view(nameOf(*it)) == key) return it;
  }
  for (It it = first; it != last; ++it) {
    if (EqualFoldAscii(nameOf(*it), key)) return it;
  }
  return last;
}

}  // namespace common::json
