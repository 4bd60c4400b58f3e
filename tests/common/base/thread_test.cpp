/*
 * Starts threads through StartThread and checks, from inside each one, the name the kernel reports
 * and the thread's stack size. SetThreadName is checked on the calling thread. startAndWait has
 * the thread fill a Seen record under its mutex and waits on its condition variable, so the test
 * reads the fields only after the thread has set them.
 */
#include "common/base/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace common {
namespace {

// The started thread fills this under mu and sets done in the same locked step, so a waiter that
// sees done also sees name and stack.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string name;
  size_t stack = 0;
};

// Starts a thread and waits (with a generous deadline) for what it saw.
void startAndWait(std::string_view name, Seen& seen) {
  StartThread(name, [&seen] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    pthread_attr_t attr;
    size_t stack = 0;
    // If pthread_getattr_np fails, stack stays 0 and the stack-size check reports it.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    std::lock_guard lock(seen.mu);
    seen.name = buf;
    seen.stack = stack;
    seen.done = true;
    seen.cv.notify_all();
  });
  std::unique_lock lock(seen.mu);
  // An ASSERT in a void helper only returns from the helper; the caller goes on and compares
  // whatever seen holds.
  ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.done; }));
}

TEST(ThreadTest, StartedThreadsCarryTheirNameCutToFifteenBytes) {
  struct Case {
    std::string given, shown;
  } cases[] = {
      {"row-CpuMetrics", "row-CpuMetrics"},
      {"exactly-15-char", "exactly-15-char"},
      {"a-name-longer-than-the-kernel-keeps", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    Seen seen;
    startAndWait(c.given, seen);
    EXPECT_EQ(seen.name, c.shown) << c.given;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(seen.stack, kTaskStackSize) << c.given;
#endif
  }
}

TEST(ThreadTest, SetThreadNameNamesTheCallingThread) {
  char before[32] = {};
  pthread_getname_np(pthread_self(), before, sizeof before);
  SetThreadName("test-main");
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  EXPECT_STREQ(buf, "test-main");
  // The earlier name is put back so later tests on this thread see it unchanged.
  SetThreadName(before);
}

}  // namespace
}  // namespace common
