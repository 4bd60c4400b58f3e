// "/debug/zk" against the agent's name refresh and a real ZooKeeper server:
// the list set through the route is the one the next refresh dials, and an
// empty one leaves the refresh without servers. The process clock is a gate:
// the refresh's 300 s wait lasts until the test opens it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "agent/config/config.h"
#include "agent/http/http.h"
#include "agent/http/http_fixture.h"
#include "agent/ns/ns.h"
#include "common/base/clock.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "quillon/utils/nameservice/name_container.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using nstest::WaitUntil;
namespace nameservice = quillon::nameservice;
namespace qlog = quillon::log;

// Sleeps of a minute or more wait for Open; shorter ones pass at once.
using GateClock = agenttest::FakeClock;

std::vector<std::string> ips(const std::string& shortName) {
  auto all = nameservice::GetAllInstance(shortName);
  std::vector<std::string> out;
  if (all.ok()) {
    for (const auto& n : *all) out.push_back(n.GetIp());
  }
  return out;
}

TEST(ZkRoute, TheNextRefreshDialsTheListSetThroughTheRoute) {
  static GateClock& gate = *new GateClock(
      GateClock::RealTime{}, GateClock::Mode::kGate);  // the refresh task outlives the test
  common::SetClockForTest(&gate);

  peers::ZooKeeperServer zk;
  ASSERT_TRUE(zk.Start().ok());
  peers::ZkAdmin admin(zk.address());
  ASSERT_TRUE(admin.CreateAll("/ns/hb").ok());
  ASSERT_TRUE(admin.CreateAll("/ns/tr").ok());
  ASSERT_TRUE(admin.Create("/ns/hb/a", nstest::Record("10.0.0.1", 6030)).ok());
  ASSERT_TRUE(admin.Create("/ns/tr/b", nstest::Record("10.0.0.2", 8433)).ok());

  // Start-up with no servers: the names stay without instances.
  config::Write([](config::GlobalConfig& c) {
    c.Zk = "";
    c.Heartbeat.Ns = "/ns/hb";
    c.Transfer.Ns = "/ns/tr";
  });
  auto started = std::async(std::launch::async, ns::InitNameService);
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(ips("heartbeatns").empty());

  test::Served s(ApiRoutes());
  auto c = s.Client();
  auto r = c.Get(("/debug/zk?addr=" + zk.address()).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"" + zk.address() + "\"");

  ASSERT_TRUE(WaitUntil([] { return gate.Waiting() == 1; }));
  gate.Open();
  ASSERT_TRUE(WaitUntil([] {
    return ips("heartbeatns") == std::vector<std::string>{"10.0.0.1"} &&
           ips("transferns") == std::vector<std::string>{"10.0.0.2"};
  }));

  // Without "addr" the list is emptied: the next refresh has no server and
  // leaves the names as they are.
  r = c.Get("/debug/zk");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"\"");
  ASSERT_TRUE(WaitUntil([] { return gate.Waiting() == 1; }));
  agenttest::LogCapture logs;
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] {
    return logs.Count(qlog::kError,
                      "[nameservice][updateNames]fetch node name error: invalid connect string, zk "
                      "server: , short name: heartbeatns") == 1;
  }));
  EXPECT_EQ(ips("heartbeatns"), std::vector<std::string>{"10.0.0.1"});
}

}  // namespace
}  // namespace agent::http
