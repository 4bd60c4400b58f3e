/*
 * Applies the path rules declared in path.h. validatePath splits the path at each "/", refuses
 * empty, "." and ".." segments, and walks each segment with nextRune so that forbidden can test
 * every decoded code point. Malformed UTF-8 decodes to U+FFFD, which lies in the reserved
 * U+FFF0-U+FFFE range, so it is refused like any reserved character.
 */
#include "quillon/utils/zookeeper/zk/path.h"

#include <cstdint>

#include "quillon/utils/zookeeper/zk/errors.h"

namespace quillon::zk {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i; malformed input (stray or
// missing continuation bytes, overlong forms, surrogates, values past
// U+10FFFF) yields U+FFFD for its first byte.
char32_t nextRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A lead byte whose sequence would run past the end of the segment consumes only itself, so the
  // caller's loop still moves forward by one byte.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: the bytes C0 80 assemble to 0, which is below the two-byte minimum of 0x80, so this
  // overlong form yields U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

bool forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0xF000 && c <= 0xF8FF) ||
         (c >= 0xFFF0 && c <= 0xFFFE);
}

}  // namespace

common::Error validatePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return ErrInvalidPath;
  if (path.size() == 1) return {};
  if (path.back() == '/') return ErrInvalidPath;
  // Walk the segments between the slashes.
  size_t start = 1;
  // For "/a/b" the loop reads segment "a" (start 1, end 2), then "b" (start 3, end npos, so end
  // becomes 4); start then becomes 5, which is past the size, and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return ErrInvalidPath;
    for (size_t i = 0; i < seg.size();) {
      if (forbidden(nextRune(seg, i))) return ErrInvalidPath;
    }
    start = end + 1;
  }
  return {};
}

}  // namespace quillon::zk
