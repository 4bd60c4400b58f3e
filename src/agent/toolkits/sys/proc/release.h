// The running kernel's release text.
//
// Start-up (SetCGroupSwitch of agent/cgroup) stores the release that the
// kernel's identification call reports, once and before any sampler runs; the
// block-device reader reads it for every row of /proc/diskstats to tell how
// many columns a row has. Empty until stored.
//
// It lives with the host readers, its main user, so that no package below the
// self-limits has to include them. Reading and storing are thread-safe.
#pragma once

#include <string>

namespace agent::sys {

std::string ReleaseVersion();

// Set at start-up; tests set it to run the readers as on another kernel.
void SetReleaseVersion(std::string release);

}  // namespace agent::sys
