/*
 * Keeps one mt19937_64 engine, seeded once from random_device, and an optional test override
 * together behind one mutex. RandInt draws from the override when one is set and otherwise from
 * the engine. RandomBytes uses neither and reads the kernel's randomness with getrandom until the
 * buffer is full.
 */
#include "common/base/random.h"

#include <sys/random.h>

#include <random>

#include "common/base/thread_annotations.h"

namespace common {

namespace {
struct Source {
  Mutex mu;
  std::mt19937_64 engine AGENT_GUARDED_BY(mu){std::random_device{}()};
  std::function<int64_t(int64_t)> override AGENT_GUARDED_BY(mu);
};
Source& source() {
  static Source& s = *new Source;
  return s;
}
}  // namespace

int64_t RandInt(int64_t n) {
  if (n <= 0) return 0;
  Source& s = source();
  MutexLock lock(s.mu);
  // The override gets n and its result is returned unchecked, under the same lock.
  if (s.override) return s.override(n);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(s.engine);
}

void SetRandIntForTest(std::function<int64_t(int64_t)> fn) {
  Source& s = source();
  MutexLock lock(s.mu);
  s.override = std::move(fn);
}

void RandomBytes(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n <= 0) {
      // getrandom only fails on EINTR or before the pool is ready; retry.
      continue;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace common
