#include "common/base/error.h"

#include <cctype>
#include <cstring>

namespace common {

std::string ErrnoText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  // Error texts in the logs are lower case, as the kernel's names read in man pages.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error ErrnoError(const std::string& op, const std::string& path, int err) {
  if (path.empty()) return Error(op + ": " + ErrnoText(err));
  return Error(op + " " + path + ": " + ErrnoText(err));
}

}  // namespace common
