// The white-list and black-list test.
#include "agent/toolkits/sys/proc/regexp_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace agent::sys {
namespace {

TEST(CheckRegexpList, WhiteAndBlack) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V list;
    bool white, black;  // the answer with flag true, with flag false
  };
  const Case cases[] = {
      {"sda", {}, false, true},
      {"sda", {"sd"}, true, false},               // a search, not a whole match
      {"nvme0n1", {"^sd", "nvme"}, true, false},  // any pattern of the list
      {"xsda", {"^sd[a-z]$"}, false, true},
      {"sda", {"^sd[a-z]$"}, true, false},
      {"dm-0", {"^sd", "^vd"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckRegexpList(c.text, c.list, true), c.white);
    EXPECT_EQ(CheckRegexpList(c.text, c.list, false), c.black);
  }
}

TEST(CheckRegexpList, BadPatternMatchesNothingAndIsLoggedOnce) {
  // Patterns of their own per run: compiled ones are kept for the process.
  static int run = 0;
  const std::string open = "sd[a-" + std::to_string(run), group = "(?P<" + std::to_string(run);
  ++run;
  agenttest::LogCapture log;
  const std::vector<std::string> list{open, group, "^sd"};
  EXPECT_TRUE(CheckRegexpList("sda", list, true));
  EXPECT_FALSE(CheckRegexpList("vda", list, true));
  EXPECT_TRUE(CheckRegexpList("vda", {open}, false));
  auto errors = log.Texts(quillon::log::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("[sys][CheckRegexpList] invalid pattern " + open + ","));
}

}  // namespace
}  // namespace agent::sys
