// The running kernel's release text.
//
// `SetCGroupSwitch` (cgroup.h) stores the release that the kernel's
// identification call reports, once at start-up and before any sampler runs;
// the block-device reader of agent/toolkits/sys reads it for every row of
// /proc/diskstats to tell how many columns a row has. Empty until stored.
//
// This header carries its own storage, so the host readers can read the
// release without linking the self-limits. Reading and storing are
// thread-safe.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

namespace agent::cgroup {

namespace detail {
struct ReleaseStore {
  std::shared_mutex mu;
  std::string value;
};
inline ReleaseStore& releaseStore() {
  static ReleaseStore& s = *new ReleaseStore;
  return s;
}
}  // namespace detail

inline std::string ReleaseVersion() {
  auto& s = detail::releaseStore();
  std::shared_lock lock(s.mu);
  return s.value;
}

// Set by SetCGroupSwitch; tests set it to run the readers as on another kernel.
inline void SetReleaseVersion(std::string release) {
  auto& s = detail::releaseStore();
  std::unique_lock lock(s.mu);
  s.value = std::move(release);
}

}  // namespace agent::cgroup
