/*
 * Drives ExpiringCache and the file-state registry built on it with a FakeClock that each test
 * installs as the common clock, so time moves only when a test calls Advance. The cache tests show
 * that an entry's lifetime counts from its last Set, that dead entries are dropped only once the
 * purge period has passed, and that Touch runs its factory once for concurrent callers. The
 * registry tests show that GetFileState follows the last Lock or UnLock of a name and turns false
 * when the entry expires. They also show that ModifyFileState waits while WithFileState holds the
 * entry's lock.
 */
#include "agent/cache/file_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/cache/expiring_cache.h"
#include "cache_fixture.h"

namespace agent::cache {
namespace {

using fixture::FakeClock;
using std::chrono::hours;
using std::chrono::minutes;

class ExpiringCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { common::SetClockForTest(&clock_); }
  void TearDown() override { common::SetClockForTest(nullptr); }
  FakeClock clock_{1700000000};
};

TEST_F(ExpiringCacheTest, EntryLivesItsLifetimeAfterTheLastStore) {
  ExpiringCache<int> c(hours(1), hours(10));
  c.Set("a", 1);
  clock_.Advance(minutes(50));
  EXPECT_EQ(c.Get("a"), 1);
  c.Set("a", 2);  // a store starts the lifetime again
  clock_.Advance(minutes(50));
  EXPECT_EQ(c.Get("a"), 2);
  // Exactly sixty minutes after the second Set the entry is already gone, so an age equal to the
  // lifetime counts as dead.
  clock_.Advance(minutes(10));
  EXPECT_EQ(c.Get("a"), std::nullopt);
  EXPECT_EQ(c.Get("missing"), std::nullopt);
}

TEST_F(ExpiringCacheTest, PurgeDropsExpiredEntriesOncePerPeriod) {
  ExpiringCache<int> c(hours(1), hours(10));
  c.Set("old", 1);
  clock_.Advance(hours(9));
  c.Set("young", 2);
  EXPECT_EQ(c.Len(), 2u);  // "old" is dead but the period has not passed
  clock_.Advance(hours(1));
  // Ten hours in, the period has passed, and by the time Len is read both entries are gone: "old"
  // is ten hours old and "young" exactly one lifetime old.
  EXPECT_EQ(c.Get("young"), std::nullopt);
  EXPECT_EQ(c.Len(), 0u);
}

TEST_F(ExpiringCacheTest, TouchMakesOneValueForConcurrentCallers) {
  ExpiringCache<std::shared_ptr<int>> c(hours(1), hours(10));
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<int>> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      got[i] = c.Touch("k", [&] {
        made++;
        return std::make_shared<int>(7);
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  // A dead entry is replaced by a new value.
  clock_.Advance(hours(2));
  auto fresh = c.Touch("k", [] { return std::make_shared<int>(8); });
  EXPECT_EQ(*fresh, 8);
}

TEST_F(ExpiringCacheTest, FileStateFollowsTheLastChangeAndExpires) {
  FileStateRegistry registry(kFileStateLifetime, kFileStatePurge);
  EXPECT_FALSE(GetFileState(registry, "1700000000"));
  ModifyFileState(registry, "1700000000", Lock);
  EXPECT_TRUE(GetFileState(registry, "1700000000"));
  EXPECT_FALSE(GetFileState(registry, "1700000001"));
  ModifyFileState(registry, "1700000000", UnLock);
  EXPECT_FALSE(GetFileState(registry, "1700000000"));
  ModifyFileState(registry, "1700000000", Lock);
  clock_.Advance(hours(1));
  EXPECT_FALSE(GetFileState(registry, "1700000000"));  // an expired entry is not being written
}

TEST_F(ExpiringCacheTest, WithFileStateKeepsAnAppendFromStarting) {
  FileStateRegistry registry(kFileStateLifetime, kFileStatePurge);
  std::atomic<bool> started{false};
  std::thread writer;
  WithFileState(registry, "1700000100", [&](FileStateLock& e) AGENT_REQUIRES(e.mu) {
    EXPECT_FALSE(e.IsWriting.ToBool());
    writer = std::thread([&] {
      ModifyFileState(registry, "1700000100", Lock);
      started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(started.load());
    return 0;
  });
  // Joined only after WithFileState returns, because the writer waits on the lock the callback
  // holds; joining inside the callback would never return.
  writer.join();
  EXPECT_TRUE(started.load());
  EXPECT_TRUE(GetFileState(registry, "1700000100"));
  ModifyFileState(registry, "1700000100", UnLock);
}

}  // namespace
}  // namespace agent::cache
