#include "agent/startup/startup.h"

namespace agent::startup {

// Everything between the scheme and the last "@" is user information; the
// last "@" is taken so that a password holding "@" or "/" is masked whole.
// Percent-encoded names are masked like plain ones: they are never decoded.
std::string MaskProxy(const std::string& value) {
  size_t start = 0;
  if (size_t s = value.find("://"); s != std::string::npos) start = s + 3;
  size_t at = value.rfind('@');
  if (at == std::string::npos || at < start) return value;
  std::string user = value.substr(start, at - start);
  std::string mask = user.find(':') != std::string::npos ? "***:***" : "***";
  return value.substr(0, start) + mask + value.substr(at);
}

}  // namespace agent::startup
