// The agent's name-service start against real ZooKeeper servers: the name
// list from the configuration, start-up with an empty `zk`, start-up that
// waits for a server on a closed port, and the refresh every 300 s with `zk`
// read afresh. The process clock is a gate: pauses of the reconnect back-off
// pass at once, the refresh task's 300 s wait lasts until the test opens it.
#include "agent/ns/ns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/config/config.h"
#include "common/base/clock.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "quillon/utils/nameservice/name_container.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace agent::ns {
namespace {

using namespace std::chrono_literals;
using agenttest::LogCapture;
using nstest::Record;
using nstest::WaitUntil;
namespace nameservice = quillon::nameservice;
namespace qlog = quillon::log;

// Sleeps of a minute or more wait for Open; shorter ones pass at once.
using GateClock = agenttest::FakeClock;

void configure(const std::string& zk, const std::string& gray = "") {
  config::Write([&](config::GlobalConfig& c) {
    c.Zk = zk;
    c.Heartbeat.Ns = "/ns/hb";
    c.Transfer.Ns = "/ns/tr";
    c.Transfer.Gray = gray;
  });
}

std::vector<std::string> ips(const std::string& shortName) {
  auto all = nameservice::GetAllInstance(shortName);
  std::vector<std::string> out;
  if (all.ok()) {
    for (const auto& n : *all) out.push_back(n.GetIp());
  }
  return out;
}

// Runs the start-up step on its own thread.
std::future<void> startNameService() { return std::async(std::launch::async, InitNameService); }

class NsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clock_ = new GateClock(GateClock::RealTime{}, GateClock::Mode::kGate);
    // Set once, before any task that sleeps; the tasks outlive the tests.
    common::SetClockForTest(clock_);
  }
  static void TearDownTestSuite() { delete first_; }

  // The steps of start-up and refresh below. Every start-up leaves a refresh
  // task that lives on (as in the agent), so they are steps of one test, in
  // this order: the waiting tasks each step counts include those the steps
  // before it left.
  static void anEmptyZkIsLoggedAndStartUpGoesOnWithoutInstances();
  static void startUpWaitsForAServerOnAClosedPort();
  static void theRefreshReadsZkAfreshEvery300Seconds();

  static inline GateClock* clock_ = nullptr;
  // Started by the closed-port step, used again by the refresh step.
  static inline peers::ZooKeeperServer* first_ = nullptr;
};

TEST_F(NsTest, TheNameListComesFromTheConfiguration) {
  configure("127.0.0.1:1");
  EXPECT_EQ(BuildZookeeperName(),
            (nameservice::NameList{{"heartbeatns", "/ns/hb"}, {"transferns", "/ns/tr"}}));
  configure("127.0.0.1:1", "/ns/gray");
  EXPECT_EQ(BuildZookeeperName(), (nameservice::NameList{{"heartbeatns", "/ns/hb"},
                                                         {"transferns", "/ns/tr"},
                                                         {"transfergray", "/ns/gray"}}));
}

void NsTest::anEmptyZkIsLoggedAndStartUpGoesOnWithoutInstances() {
  configure("");
  LogCapture logs;
  auto done = startNameService();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  std::vector<std::string> once = {"Connect zk server failed:invalid connect string",
                                   "get zk instance fail:invalid connect string",
                                   "[update_names]fetch node name error:  invalid connect string"};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(logs.Lines(qlog::kError), expected);
  EXPECT_EQ(logs.CountPrefix(qlog::kDebug, "[update_names]name container info:"), 1);
  EXPECT_FALSE(nameservice::GetInstance("heartbeatns"));
  EXPECT_FALSE(nameservice::GetInstance("transferns"));
  // The refresh task waits for its first 300 s.
  EXPECT_TRUE(WaitUntil([] { return clock_->Waiting() == 1; }));
}

void NsTest::startUpWaitsForAServerOnAClosedPort() {
  first_ = new peers::ZooKeeperServer();
  {
    // The records are put in place first and survive the server's stop.
    ASSERT_TRUE(first_->Start().ok());
    peers::ZkAdmin admin(first_->address());
    ASSERT_TRUE(admin.CreateAll("/ns/hb").ok());
    ASSERT_TRUE(admin.CreateAll("/ns/tr").ok());
    ASSERT_TRUE(admin.Create("/ns/hb/a", Record("10.0.0.1", 6030)).ok());
    ASSERT_TRUE(admin.Create("/ns/tr/b", Record("10.0.0.2", 8433)).ok());
    first_->Stop();
  }
  configure(first_->address());
  LogCapture logs;
  auto done = startNameService();
  // Several rounds of the back-off find nothing listening: start-up waits.
  ASSERT_TRUE(WaitUntil([&] {
    return logs.Count(qlog::kError, "get zk instance fail:can not connect remote servers") == 1 &&
           logs.CountPrefix(qlog::kError, "Connect zk Servers [" + first_->address() + "]") >= 3;
  }));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(first_->Start().ok());
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(ips("heartbeatns"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(ips("transferns"), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(logs.CountPrefix(qlog::kError, "[update_names]"), 0);
  EXPECT_TRUE(WaitUntil([] { return clock_->Waiting() == 2; }));
}

void NsTest::theRefreshReadsZkAfreshEvery300Seconds() {
  ASSERT_TRUE(first_ && first_->Running());
  peers::ZooKeeperServer second;
  ASSERT_TRUE(second.Start().ok());
  peers::ZkAdmin admin(second.address());
  ASSERT_TRUE(admin.CreateAll("/ns/hb").ok());
  ASSERT_TRUE(admin.CreateAll("/ns/tr").ok());
  ASSERT_TRUE(admin.CreateAll("/ns/other").ok());
  ASSERT_TRUE(admin.Create("/ns/hb/c", Record("10.0.0.3", 6030)).ok());
  ASSERT_TRUE(admin.Create("/ns/tr/d", Record("10.0.0.4", 8433)).ok());
  ASSERT_TRUE(admin.Create("/ns/other/e", Record("10.0.0.5", 8433)).ok());

  // A replaced `zk` reaches the refresh; replaced paths do not.
  config::Write([&](config::GlobalConfig& c) {
    c.Zk = second.address();
    c.Transfer.Ns = "/ns/other";
  });
  ASSERT_TRUE(WaitUntil([] { return clock_->Waiting() == 2; }));
  for (auto d : clock_->Sleeps(60s)) {
    EXPECT_GT(d, 290s);
    EXPECT_LE(d, 300s);
  }
  LogCapture logs;
  clock_->Open();
  ASSERT_TRUE(WaitUntil([] {
    return ips("heartbeatns") == std::vector<std::string>{"10.0.0.3"} &&
           ips("transferns") == std::vector<std::string>{"10.0.0.4"};
  }));
  // Both refresh tasks ran once and wait for the next round.
  EXPECT_TRUE(WaitUntil([] { return clock_->Waiting() == 2; }));
  EXPECT_EQ(logs.CountPrefix(qlog::kDebug, "[nameservice][updateNames] name container info:"), 2);
  EXPECT_EQ(logs.Lines(qlog::kError), std::vector<std::string>{});

  // A refresh that cannot reach its server logs and leaves the names as
  // they are.
  config::Write([&](config::GlobalConfig& c) { c.Zk = ""; });
  LogCapture failing;
  clock_->Open();
  ASSERT_TRUE(WaitUntil([&] {
    return failing.CountPrefix(qlog::kDebug, "[nameservice][updateNames] name container info:") ==
           2;
  }));
  EXPECT_EQ(failing.Count(qlog::kError,
                          "[nameservice][updateNames]fetch node name error: invalid connect "
                          "string, zk server: , short name: heartbeatns"),
            2);
  EXPECT_EQ(
      failing.Count(qlog::kError, "[name_container][FetchZkName] get zk instance error, connStr= "),
      4);
  EXPECT_EQ(ips("heartbeatns"), std::vector<std::string>{"10.0.0.3"});
}

TEST_F(NsTest, StartUpWithoutZkThenOnAClosedPortThenTheRefresh) {
  {
    SCOPED_TRACE("an empty zk");
    ASSERT_NO_FATAL_FAILURE(anEmptyZkIsLoggedAndStartUpGoesOnWithoutInstances());
  }
  {
    SCOPED_TRACE("a closed port");
    ASSERT_NO_FATAL_FAILURE(startUpWaitsForAServerOnAClosedPort());
  }
  SCOPED_TRACE("the refresh");
  theRefreshReadsZkAfreshEvery300Seconds();
}

}  // namespace
}  // namespace agent::ns
