/*
 * Keeps one process-wide root string behind a reader-writer lock: HostPath and HostRoot read it
 * under a shared lock, and SetHostRootForTest replaces it under an exclusive lock.
 */
#include "common/base/hostpath.h"

#include <mutex>
#include <shared_mutex>

namespace common {

namespace {
std::shared_mutex& mu() {
  static std::shared_mutex& m = *new std::shared_mutex;
  return m;
}
std::string& root() {
  static std::string& r = *new std::string;
  return r;
}
}  // namespace

std::string HostPath(std::string_view path) {
  std::shared_lock lock(mu());
  std::string out = root();
  out += path;
  return out;
}

std::string HostRoot() {
  std::shared_lock lock(mu());
  return root();
}

void SetHostRootForTest(std::string r) {
  std::unique_lock lock(mu());
  while (!r.empty() && r.back() == '/') r.pop_back();
  // Trailing slashes are stripped first, so a root of "/fixture/" with "/proc/stat" gives
  // "/fixture/proc/stat".
  root() = std::move(r);
}

}  // namespace common
