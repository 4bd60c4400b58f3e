// The test entry of executables whose code under test leaves detached tasks
// running (watcher chains, reconnection loops): they may still be at work
// when the tests are done, so the process ends as the agent's does, without
// static destructors, after the leak check that exit would have run.
#include <gtest/gtest.h>

#include "common/base/exit.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  common::Exit(rc);
}
