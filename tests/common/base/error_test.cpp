#include "common/base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(Result, HoldsAValueOrAFailedError) {
  Result<std::string> v = std::string("x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "x");
  EXPECT_TRUE(v.error().ok());
  Result<std::string> e = Error("broken");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().String(), "broken");
}

TEST(Result, BuiltFromAnOkErrorIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(static_cast<void>(Result<int>(Error())),
               "programming error: a Result was built from an ok Error");
  // Where such errors do not stop the process (an optimised agent), the
  // result still fails, with an error that says what happened.
  SetFatalProgrammingErrors(false);
  Result<int> r = Error();
  SetFatalProgrammingErrors(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "a Result was built from an ok Error");
}

}  // namespace
}  // namespace common
