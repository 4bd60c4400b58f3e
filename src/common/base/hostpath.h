// The host root in front of /proc, /sys and /etc paths.
//
// Readers of the host never open "/proc/..." directly but `HostPath("/proc/...")`,
// so tests can point them at a fixture tree. Set it before the readers run;
// reading is thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace common {

// root + path; the root is empty (the real host) by default.
std::string HostPath(std::string_view path);
std::string HostRoot();
void SetHostRootForTest(std::string root);

}  // namespace common
