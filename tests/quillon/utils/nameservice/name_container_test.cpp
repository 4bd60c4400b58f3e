// The name container's store and readers, and the reconnect back-off.
#include "quillon/utils/nameservice/name_container.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "common/base/clock.h"
#include "common/base/random.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "quillon/utils/nameservice/reconnect.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace quillon::nameservice {
namespace {

// Builds a record. When reserved is not given it stays empty.
NameNodeContent node(const std::string& ip, uint32_t port,
                     std::optional<std::string> reserved = {}) {
  return NameNodeContent{ip, port, std::move(reserved)};
}

// An unknown name and a name stored with an empty list fail with different messages, and
// GetNameBatch and GetName give the same text for each.
TEST(NameContainerTest, NamesWithoutInstancesFailWithTheirTexts) {
  NameContainer nc;
  auto r = nc.GetNameBatch("never");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "shortname to zk node empty");
  EXPECT_EQ(nc.GetName("never").error().message(), "shortname to zk node empty");

  nc.SetNameBatch("empty", {}, {});
  EXPECT_EQ(nc.GetNameBatch("empty").error().message(), "shortname length to zk node empty");
  EXPECT_EQ(nc.GetName("empty").error().message(), "shortname length to zk node empty");
}

// GetInstance works on the shared nameContainer(). It logs each error and returns nothing, while
// GetAllInstance returns the error itself.
TEST(NameContainerTest, GetInstanceLogsAndReturnsNothingForANameWithoutInstances) {
  agenttest::LogCapture logs;
  EXPECT_FALSE(GetInstance("container-test-never"));
  nameContainer().SetNameBatch("container-test-empty", {}, {});
  EXPECT_FALSE(GetInstance("container-test-empty"));
  EXPECT_EQ(logs.Lines(log::kError),
            (std::vector<std::string>{"shortname to zk node empty",
                                      "shortname length to zk node empty"}));
  EXPECT_EQ(GetAllInstance("container-test-empty").error().message(),
            "shortname length to zk node empty");
}

// Each SetNameBatch replaces the whole list for the name, down to an empty one, rather than
// merging with it.
TEST(NameContainerTest, EachFetchReplacesTheListWhole) {
  NameContainer nc;
  nc.SetNameBatch("svc", {"/s/a", "/s/b", "/s/c"},
                  {node("10.0.0.1", 1), node("10.0.0.2", 2, "r"), node("10.0.0.3", 3)});
  auto all = nc.GetNameBatch("svc");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].GetIp(), "10.0.0.1");
  EXPECT_EQ((*all)[1].GetPort(), 2u);
  EXPECT_EQ((*all)[1].GetReserved(), "r");
  EXPECT_EQ((*all)[2].GetIp(), "10.0.0.3");

  nc.SetNameBatch("svc", {"/s/c"}, {node("10.0.0.30", 30)});
  all = nc.GetNameBatch("svc");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].GetIp(), "10.0.0.30");

  nc.SetNameBatch("svc", {}, {});
  EXPECT_EQ(nc.GetNameBatch("svc").error().message(), "shortname length to zk node empty");
}

// GetName asks the random source for an index below the number of instances.
TEST(NameContainerTest, GetNameDrawsEveryInstanceFromTheSharedSource) {
  NameContainer nc;
  nc.SetNameBatch("svc", {"/s/a", "/s/b", "/s/c"},
                  {node("10.0.0.1", 1), node("10.0.0.2", 2), node("10.0.0.3", 3)});
  std::vector<int64_t> asked;
  common::SetRandIntForTest([&](int64_t n) {
    asked.push_back(n);
    // After the push, asked.size()-1 is 0, 1, 2, and modulo 3 these pick indices 0, 1, 2. That
    // gives ports 1, 2, 3, and each call asks with n = 3.
    return static_cast<int64_t>(asked.size() - 1) % n;
  });
  std::vector<int64_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto r = nc.GetName("svc");
    ASSERT_TRUE(r.ok());
    ports.push_back(r->port);
  }
  // Passing nullptr restores the real random source for the rest of the test.
  common::SetRandIntForTest(nullptr);
  EXPECT_EQ(asked, (std::vector<int64_t>{3, 3, 3}));
  EXPECT_EQ(ports, (std::vector<int64_t>{1, 2, 3}));

  // With the real source, successive picks spread over all instances.
  std::set<int64_t> seen;
  for (int i = 0; i < 300 && seen.size() < 3; ++i) seen.insert(nc.GetName("svc")->port);
  EXPECT_EQ(seen.size(), 3u);
}

// Records the pauses instead of sleeping them.
using RecordingClock = agenttest::FakeClock;
// kReturn records each requested pause and returns at once, so Sleeps() lists the pauses without
// any real waiting.
constexpr auto kRecording = agenttest::FakeClock::Mode::kReturn;

// A new controller starts at count 1 with a 1 ns interval. Round k asks for a number below k+1 and
// sleeps that many whole seconds. With n-1 returned, round 1 asks 2 and sleeps 1 s, and round 5
// asks 6 and sleeps 5 s. The sixth round's stub does not record its n and returns 0, so that pause
// is 0 s and count ends at 7.
TEST(SleepControllerTest, RoundKPausesAWholeNumberOfSecondsUpToK) {
  SleepController sc = NewSleepController();
  EXPECT_EQ(sc.count, 1);
  EXPECT_EQ(sc.interval, std::chrono::nanoseconds(1));

  RecordingClock clock{RecordingClock::RealTime{}, kRecording};
  common::SetClockForTest(&clock);
  std::vector<int64_t> asked;
  common::SetRandIntForTest([&](int64_t n) {
    asked.push_back(n);
    return n - 1;  // the longest pause each round
  });
  for (int i = 0; i < 5; ++i) sc.Sleep();
  common::SetRandIntForTest([](int64_t) { return 0; });
  sc.Sleep();
  common::SetRandIntForTest(nullptr);
  common::SetClockForTest(nullptr);

  using std::chrono::seconds;
  EXPECT_EQ(asked, (std::vector<int64_t>{2, 3, 4, 5, 6}));
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(3), seconds(4),
                                                   seconds(5), seconds(0)}));
  EXPECT_EQ(sc.count, 7);
  // The interval holds the most recent pause.
  EXPECT_EQ(sc.interval, seconds(0));
}

// Over 200 rounds each pause is a whole number of seconds between 0 and k+1, where k is its index.
// More than 20 distinct values show the pause is drawn afresh each round.
TEST(SleepControllerTest, PausesAreDrawnAnewAndStayInRange) {
  RecordingClock clock{RecordingClock::RealTime{}, kRecording};
  common::SetClockForTest(&clock);
  SleepController sc = NewSleepController();
  for (int i = 0; i < 200; ++i) sc.Sleep();
  common::SetClockForTest(nullptr);
  for (size_t k = 0; k < clock.Sleeps().size(); ++k) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.Sleeps()[k]);
    EXPECT_EQ(clock.Sleeps()[k], s);
    EXPECT_GE(s.count(), 0);
    EXPECT_LE(s.count(), static_cast<int64_t>(k + 1));
  }
  std::set<int64_t> distinct;
  for (auto d : clock.Sleeps()) distinct.insert(d.count());
  EXPECT_GT(distinct.size(), 20u);
}

}  // namespace
}  // namespace quillon::nameservice
