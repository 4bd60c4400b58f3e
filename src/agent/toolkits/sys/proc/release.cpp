/*
 * Holds the kernel release text in one process-wide store that is never destroyed.
 * SetReleaseVersion replaces the text under an exclusive lock; ReleaseVersion returns a copy of it
 * under a shared lock, so readers never see a half-written string.
 */
#include "agent/toolkits/sys/proc/release.h"

#include <mutex>
#include <shared_mutex>

namespace agent::sys {

namespace {
struct ReleaseStore {
  std::shared_mutex mu;
  std::string value;
};
ReleaseStore& releaseStore() {
  static ReleaseStore& s = *new ReleaseStore;
  return s;
}
}  // namespace

std::string ReleaseVersion() {
  auto& s = releaseStore();
  std::shared_lock lock(s.mu);
  return s.value;
}

void SetReleaseVersion(std::string release) {
  auto& s = releaseStore();
  std::unique_lock lock(s.mu);
  s.value = std::move(release);
}

}  // namespace agent::sys
