/*
 * Tests the rule cache, which each server answer with rules replaces whole. The update returns the
 * answer's rule count, Version counts the lists stored, and GetItems hands out a copy that later
 * updates leave alone. An answer with no rules keeps the old list and logs its session id. A
 * process-wide instance is reached through KlogConfPointer, and readers running during updates
 * must only ever see a whole list.
 */
#include "agent/toolkits/sys/klog/rule_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"
#include "testing/log_capture.h"

namespace agent::sys {
namespace {

// Builds an answer of n rules with ids from 100 and with names, short names and session id that
// carry the tag, so a reader can tell which answer a rule came from.
tessal3::KernelLogConfResponse answer(int n, const std::string& tag) {
  tessal3::KernelLogConfResponse rsp;
  rsp.set_sessionid("sess-" + tag);
  for (int i = 0; i < n; ++i) {
    auto* r = rsp.add_klogconfs();
    r->set_id(100 + i);
    r->set_name(tag + "-pattern-" + std::to_string(i));
    r->set_content("content " + std::to_string(i));
    r->set_modifytime(1700000000 + i);
    r->set_shortname(tag + std::to_string(i));
  }
  return rsp;
}

TEST(KlogConfCache, ReplacedWholeByAnswersWithRules) {
  KlogConfCache cache;
  EXPECT_TRUE(cache.GetItems().empty());
  EXPECT_EQ(cache.Version(), 0u);

  // The returned value is the number of rules in the answer, here 2 and then 3.
  EXPECT_EQ(cache.UpdateKlogConfCache(answer(2, "a")), 2);
  EXPECT_EQ(cache.UpdateKlogConfCache(answer(3, "b")), 3);
  // Two stored lists make Version 2, and the second replaced the first rather than adding to it,
  // so three items remain.
  EXPECT_EQ(cache.Version(), 2u);
  auto items = cache.GetItems();
  ASSERT_EQ(items.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].Id, 100 + i);
    EXPECT_EQ(items[i].Name, "b-pattern-" + std::to_string(i));
    EXPECT_EQ(items[i].Content, "content " + std::to_string(i));
    EXPECT_EQ(items[i].ShortName, "b" + std::to_string(i));
  }

  // A copy handed out stays as it was when the cache moves on.
  EXPECT_EQ(cache.UpdateKlogConfCache(answer(1, "c")), 1);
  // items was copied before the third update, so it still holds the three rules of answer b while
  // the cache now holds one.
  EXPECT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Name, "b-pattern-0");
  EXPECT_EQ(cache.GetItems().size(), 1u);
}

TEST(KlogConfCache, AnswerWithoutRulesKeepsTheListAndIsLogged) {
  agenttest::LogCapture logs;
  KlogConfCache cache;
  ASSERT_EQ(cache.UpdateKlogConfCache(answer(3, "a")), 3);
  EXPECT_EQ(cache.UpdateKlogConfCache(answer(0, "empty")), 0);
  logs.Stop();
  EXPECT_EQ(cache.GetItems().size(), 3u);
  EXPECT_EQ(cache.Version(), 1u);  // only a stored list counts
  EXPECT_EQ(logs.Texts(quillon::log::kError),
            std::vector<std::string>{
                "[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: "
                "sess-empty"});
}

TEST(KlogConfCache, ProcessWideInstanceStartsEmpty) {
  // Both calls give the same address, so the process has one instance.
  EXPECT_EQ(&KlogConfPointer(), &KlogConfPointer());
  EXPECT_TRUE(KlogConfPointer().GetItems().empty());
  EXPECT_FALSE(KlogConfInited.load());
}

TEST(KlogConfCache, ReadersSeeWholeListsWhileItIsReplaced) {
  KlogConfCache cache;
  cache.UpdateKlogConfCache(answer(2, "x"));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto items = cache.GetItems();
        // Every list stored has 2 or 5 rules sharing one tag.
        if (items.size() != 2 && items.size() != 5) ++bad;
        // Each short name begins with its tag letter, so x and y rules mixed in one list would
        // show a torn read.
        for (auto& r : items)
          if (r.ShortName.substr(0, 1) != items[0].ShortName.substr(0, 1)) ++bad;
      }
    });
  }
  // Alternates lists of 5 rules tagged y and 2 rules tagged x, 300 times, while both readers run.
  for (int i = 0; i < 300; ++i) cache.UpdateKlogConfCache(answer(i % 2 ? 2 : 5, i % 2 ? "x" : "y"));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace agent::sys
