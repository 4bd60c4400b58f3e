#include "agent/grpc/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/base/random.h"
#include "common/base/thread_annotations.h"

namespace agent::rpc {

namespace {

// The test source is replaced while calls of other tasks may be reading it:
// each call takes a copy under the lock and uses that.
struct TestSource {
  common::Mutex mu;
  std::function<common::Error(void*, size_t)> fill AGENT_GUARDED_BY(mu);
};

TestSource& testSource() {
  static TestSource& s = *new TestSource;
  return s;
}

common::Error readRandom(void* buf, size_t len) {
  std::function<common::Error(void*, size_t)> fill;
  {
    TestSource& s = testSource();
    common::MutexLock lock(s.mu);
    fill = s.fill;
  }
  if (fill) return fill(buf, len);
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return common::Error("read system randomness: " +
                           (n < 0 ? "errno " + std::to_string(errno) : std::string("no bytes")));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

std::string format(uint8_t (&b)[16]) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string NewUUID() {
  uint8_t b[16];
  // RandomBytes waits for the kernel's pool rather than failing, so no
  // request ever goes out without an identifier.
  common::RandomBytes(b, sizeof b);
  return format(b);
}

common::Result<std::string> TryNewUUID() {
  uint8_t b[16];
  if (common::Error err = readRandom(b, sizeof b); !err.ok()) return err;
  return format(b);
}

void SetUUIDSourceForTest(std::function<common::Error(void* buf, size_t len)> fill) {
  TestSource& s = testSource();
  common::MutexLock lock(s.mu);
  s.fill = std::move(fill);
}

}  // namespace agent::rpc
