// Checks that need a process in which nothing has run yet (a library not yet
// loaded, a counter not yet moved, no task left by another test), whatever
// ran before them in this one: CTest runs every case in a process of its
// own, but the shuffled run of whole programs and a developer's run do not.
//
// ExpectPassesInFreshRun runs `body` in a fresh run of the test program: the
// "threadsafe" death-test style starts the program again, with only the
// current test selected, and runs that test up to here (so put the call
// first in the test). The body's failures are printed by that run; here the
// test fails with its exit status.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace agenttest {

inline void ExpectPassesInFreshRun(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the checks above, run in a fresh run of the program, failed";
}

}  // namespace agenttest
