// The keyword match over a rule cache: list order, rules that do not
// compile, the match limits, and the process-wide match.
#include "agent/toolkits/sys/klog/keyword_match.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/toolkits/sys/klog/rule_cache.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"
#include "testing/log_capture.h"

namespace agent::sys {
namespace {

using agenttest::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a response whose rules get ids 1, 2, 3 and so on in the given order, then stores it, so
// each call replaces the list the matcher sees.
void SetRules(KlogConfCache& cache, std::vector<std::pair<std::string, std::string>> rules) {
  tessal3::KernelLogConfResponse rsp;
  int64_t id = 0;
  for (auto& [name, shortName] : rules) {
    auto* r = rsp.add_klogconfs();
    r->set_id(++id);
    r->set_name(name);
    r->set_shortname(shortName);
  }
  (void)cache.UpdateKlogConfCache(rsp);  // the count is not needed here
}

TEST(KeywordMatcher, TheFirstMatchingRuleInListOrderWins) {
  KlogConfCache cache;
  KeywordMatcher m(cache);
  LogCapture logs;
  // With no list stored yet, Match gives no match with an empty name and logs one error line about
  // the missing items.
  EXPECT_EQ(m.Match("anything"), std::make_pair(false, std::string()));
  EXPECT_THAT(logs.Texts(quillon::log::kError),
              ElementsAre("[sys][errorKeywordMatch]klog conf pointer.items = nil!\n"));

  SetRules(cache,
           {{"EXT4-fs error", "ext4"}, {"I/O error|error", "io"}, {"^Out of memory", "oom"}});
  struct Case {
    const char* message;
    bool matched;
    const char* name;
  };
  // A match gives the rule Name, not its short name. The first message contains both "EXT4-fs
  // error" and "I/O error" and still takes the first rule in the list. The anchored "^Out of
  // memory" matches only at the start of a message.
  const Case cases[] = {
      {"EXT4-fs error (device sda1): I/O error", true, "EXT4-fs error"},
      {"blk_update_request: I/O error, dev sda", true, "I/O error|error"},
      {"Out of memory: Killed process 1", true, "^Out of memory"},
      {"page allocation: Out of memory", false, ""},
      {"usb 1-1: new device", false, ""},
      {"", false, ""},
      {"\xff\xfe invalid UTF-8 then an error", true, "I/O error|error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(m.Match(c.message), std::make_pair(c.matched, std::string(c.name)));
  }
  // A new list takes effect from the next message on.
  SetRules(cache, {{"new device", "usb"}});
  // The list stored by the last SetRules is read on this call, so the old ext4 rule no longer
  // matches on the next line.
  EXPECT_EQ(m.Match("usb 1-1: new device"), std::make_pair(true, std::string("new device")));
  EXPECT_EQ(m.Match("EXT4-fs error"), std::make_pair(false, std::string()));
}

TEST(KeywordMatcher, ARuleThatDoesNotCompileIsSkippedWithOneLinePerList) {
  KlogConfCache cache;
  KeywordMatcher m(cache);
  // "(unclosed" does not compile as a pattern, so it is skipped and the rule after it still
  // matches.
  SetRules(cache, {{"(unclosed", "bad"}, {"panic", "panic"}});
  LogCapture logs;
  EXPECT_EQ(m.Match("kernel panic - not syncing"), std::make_pair(true, std::string("panic")));
  // A message equal to the bad pattern's text is not matched literally either.
  EXPECT_EQ(m.Match("(unclosed"), std::make_pair(false, std::string()));
  EXPECT_THAT(logs.Texts(quillon::log::kError),
              ElementsAre(HasSubstr("[sys][errorKeywordMatch] keyword rule (unclosed skipped")));
  // Storing the same list again counts as a new list, so the skip is logged a second time: one
  // error line per stored list, not per message.
  SetRules(cache, {{"(unclosed", "bad"}, {"panic", "panic"}});  // the next refresh
  EXPECT_EQ(m.Match("panic"), std::make_pair(true, std::string("panic")));
  EXPECT_EQ(logs.Texts(quillon::log::kError).size(), 2u);
}

TEST(KeywordMatcher, APathologicalRuleGivesUpAndTheNextRuleStillMatches) {
  KlogConfCache cache;
  KeywordMatcher m(cache);
  // On these long lines the first two rules would backtrack for too long, so the matcher gives up
  // on them and falls through to "b".
  SetRules(cache, {{"(a+)+$", "evil"}, {"(x+x+)+y", "evil2"}, {"b", "b"}});
  LogCapture logs;
  const std::string line = std::string(20000, 'a') + "b";
  const std::string line2 = std::string(5000, 'x') + "b";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Match(line), std::make_pair(true, std::string("b")));
    EXPECT_EQ(m.Match(line2), std::make_pair(true, std::string("b")));
  }
  // Logged once per rule, not per message.
  auto warns = logs.Texts(quillon::log::kWarn);
  EXPECT_EQ(std::count_if(warns.begin(), warns.end(),
                          [](const std::string& w) {
                            return w.find("rule (a+)+$ gave up on a message") != std::string::npos;
                          }),
            1);
  // At most one warning for each of the two pathological rules, over all six matches.
  EXPECT_LE(warns.size(), 2u);
}

TEST(KeywordMatcher, TheProcessWideMatchReadsTheProcessWideCache) {
  // KlogConfPointer is the process-wide cache that errorKeywordMatch reads, so no matcher is built
  // here.
  SetRules(KlogConfPointer(), {{"segfault at", "segv"}});
  EXPECT_EQ(errorKeywordMatch("a.out[12]: segfault at 0 ip"),
            std::make_pair(true, std::string("segfault at")));
}

}  // namespace
}  // namespace agent::sys
