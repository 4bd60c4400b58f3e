/*
 * Tests the four heartbeat operations (MinePlugins, MineHeartbeatAlive, MineKernelLogKeywords,
 * ReportVersion) against a scripted HeartbeatPeer, checking what reaches the peer, what the caller
 * gets back and the exact log lines written. Each test starts from an empty heartbeat pool and one
 * fresh peer listed as the only "heartbeatns" instance, so every call resolves to that peer. Tests
 * script answers per method (respond, fail, stall), then read the peer's recorded calls and
 * decoded requests and match the captured log text. Failure cases also check that the connection
 * ends up back in the pool. Two tests at the end cover formatKlogResponse alone and the connection
 * gauges under concurrent dials.
 */
#include "agent/grpc/heartbeat_calls.h"

#include <gtest/gtest.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/heartbeat_records.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/uuid.h"
#include "common/base/clock.h"
#include "peers/heartbeat/heartbeat_peer.h"
#include "rpc_test_env.h"
#include "testing/counter_aside.h"

namespace agent::rpc {
namespace {

using peers::HeartbeatPeer;
using Answer = HeartbeatPeer::Answer;
using rpctest::LogCapture;

// Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
// b, as RFC 4122 lays out.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Rewrites the global config so the agent's IP is rpctest::kIp and the heartbeat timeout is the
// given value; tests call it again mid-test to try 0, -4 and 1.
void setHeartbeat(int64_t timeout) {
  config::Write([&](config::GlobalConfig& c) {
    c.Ip = rpctest::kIp;
    c.Heartbeat.Timeout = timeout;
  });
}

// Every operation once, for the cases that apply to all four alike.
std::vector<std::pair<std::string, std::function<common::Error()>>> allOps() {
  // Each entry keeps only the error of its call, dropping any response, so loops can run all four
  // operations alike; the names match the bracketed tags in the log lines, and the tests build
  // expected lines from them.
  return {
      {"MinePlugins", [] { return MinePlugins(rpctest::kIp).error(); }},
      {"MineHeartbeatAlive", [] { return MineHeartbeatAlive(1, rpctest::kIp).error(); }},
      {"MineKernelLogKeywords", [] { return MineKernelLogKeywords(rpctest::kIp).error(); }},
      {"ReportVersion", [] { return ReportVersion(rpctest::kIp, "2.3.10"); }},
  };
}

class HeartbeatCallTest : public ::testing::Test {
 protected:
  // Runs once before any test in the suite; the gauge test at the end reads these families and
  // asserts they exist.
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterConnGauges().ok()); }
  void SetUp() override {
    // Emptying the pool first makes each test's first call dial, which the dial-count test relies
    // on when it expects a count of exactly 1.
    rpctest::EmptyPool(HbsGrpcCache());
    peer = HeartbeatPeer::Start();
    ASSERT_NE(peer, nullptr);
    setHeartbeat(5);
    // With the fresh peer as the only instance, every operation resolves to peer->address().
    rpctest::SetInstances("heartbeatns", {peer->address()});
  }
  std::unique_ptr<HeartbeatPeer> peer;
  // Collects the log lines written during this test only, for Matching, Lines and All below.
  LogCapture logs;
};

TEST_F(HeartbeatCallTest, FirstCallDialsOnceAndTheSecondReusesTheConnection) {
  // The counter (and the gauge it sets) is read from 0.
  agenttest::CounterAside dialled(HbsCreateGrpcConnections);
  ASSERT_EQ(HbsCreateGrpcConnections.load(), 0);
  // The pool is empty, so this call must dial: the counter and the gauge both go from 0 to 1.
  ASSERT_TRUE(MineHeartbeatAlive(1, rpctest::kIp).ok());
  EXPECT_EQ(HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(rpctest::ConnectionGauge("heartbeat_connections_create", "HbsCreate"), 1);
  // After the call returns, its connection sits idle in the pool, so the address has one entry.
  EXPECT_EQ(HbsGrpcCache().GetConnNums()[peer->address()], 1);

  // A different operation on the same pool takes the idle connection, so neither the counter nor
  // the gauge moves.
  ASSERT_TRUE(ReportVersion(rpctest::kIp, "2.3.10").ok());
  EXPECT_EQ(HbsCreateGrpcConnections.load(), 1);
  EXPECT_EQ(rpctest::ConnectionGauge("heartbeat_connections_create", "HbsCreate"), 1);
  EXPECT_EQ(HbsGrpcCache().GetConnNums()[peer->address()], 1);
  auto calls = peer->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The peer records the client end of each call, so equal values mean both calls used one TCP
  // connection.
  EXPECT_EQ(calls[0].peer, calls[1].peer);
}

TEST_F(HeartbeatCallTest, AliveCarriesCountIpTimeAndAFreshIdAndLogsAsJson) {
  // The request timestamps must fall within [before, after], which are Unix seconds read around
  // the two calls.
  int64_t before = common::UnixNow();
  auto a = MineHeartbeatAlive(7, rpctest::kIp);
  auto b = MineHeartbeatAlive(8, rpctest::kIp);
  int64_t after = common::UnixNow();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->count(), 7);
  EXPECT_EQ(a->ip(), rpctest::kIp);
  auto reqs = peer->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> ids;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.ip(), rpctest::kIp);
    EXPECT_GE(r.timestamp(), before);
    EXPECT_LE(r.timestamp(), after);
    // Each call gets its own version-4 session id; the set of size 2 below shows the two ids
    // differ.
    EXPECT_TRUE(std::regex_match(r.sessionid(), kUuid4)) << r.sessionid();
    ids.insert(r.sessionid());
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(reqs[1].count(), 8);

  const auto& r = reqs[0];
  std::string addr = peer->address();
  // The request body is logged as JSON in the order Ip, SessionId, TimeStamp, Count, and exactly
  // one such line must appear.
  EXPECT_EQ(logs.Matching("[grpc][MineHeartbeatAlive] request to hbs " + addr +
                          ",body: {\"Ip\":\"10.1.2.3\",\"SessionId\":\"" + r.sessionid() +
                          "\",\"TimeStamp\":" + std::to_string(r.timestamp()) + ",\"Count\":7}")
                .size(),
            1u)
      << logs.All();
  // The response line uses the order Ip, Count, TimeStamp, and its timestamp equals the request's,
  // because the default answer carries it back.
  EXPECT_EQ(logs.Matching("[grpc][MineHeartbeatAlive] response from hbs " + addr +
                          ",body: {\"Ip\":\"10.1.2.3\",\"Count\":7,\"TimeStamp\":" +
                          std::to_string(r.timestamp()) + "}")
                .size(),
            1u)
      << logs.All();
}

TEST_F(HeartbeatCallTest, EmptyMembersAreLeftOutOfRequestsButNotOfResponses) {
  // An empty scripted response lets the test see how zero and empty members are logged on the way
  // back.
  peer->Script(HeartbeatPeer::kHeartbeatAlive,
               {Answer::Respond(tessal3::HeartbeatAliveResponse())});
  // Count 0 and an empty IP make both request members empty, so the request JSON starts directly
  // at SessionId.
  ASSERT_TRUE(MineHeartbeatAlive(0, "").ok());
  auto req = peer->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive).at(0);
  EXPECT_EQ(logs.Matching("request to hbs " + peer->address() + ",body: {\"SessionId\":\"" +
                          req.sessionid() + "\",\"TimeStamp\":")
                .size(),
            1u)
      << logs.All();
  // The response keeps all three members even at their zero values.
  EXPECT_EQ(logs.Matching(",body: {\"Ip\":\"\",\"Count\":0,\"TimeStamp\":0}").size(), 1u)
      << logs.All();
}

// The returned message must equal the scripted one byte for byte; only the logged form drops
// ModifyTime and renames the members.
TEST_F(HeartbeatCallTest, KeywordRulesAreGivenWholeAndLoggedWithoutModifyTime) {
  tessal3::KernelLogConfResponse rsp;
  auto* k = rsp.add_klogconfs();
  k->set_id(3);
  k->set_name("Out of memory");
  k->set_content("oom <killer>");
  k->set_modifytime(1700000000);
  k->set_shortname("oom");
  rsp.set_sessionid("s-1");
  // Two answers are queued in order: the full rule set for the first call and an empty response
  // for the second.
  peer->Script(HeartbeatPeer::kKernelLogConf,
               {Answer::Respond(rsp), Answer::Respond(tessal3::KernelLogConfResponse())});

  auto got = MineKernelLogKeywords(rpctest::kIp);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->SerializeAsString(), rsp.SerializeAsString());
  auto req = peer->Requests<tessal3::KernelLogConfRequest>(HeartbeatPeer::kKernelLogConf).at(0);
  EXPECT_EQ(req.ip(), rpctest::kIp);
  EXPECT_GT(req.timestamp(), 0);
  std::string addr = peer->address();
  EXPECT_EQ(logs.Matching("[grpc][MineKernelLogKeywords] request to hbs " + addr +
                          ",body: {\"Ip\":\"10.1.2.3\",\"SessionId\":\"" + req.sessionid() +
                          "\",\"TimeStamp\":" + std::to_string(req.timestamp()) + "}")
                .size(),
            1u)
      << logs.All();
  EXPECT_EQ(logs.Matching("[grpc][MineKernelLogKeywords] response from hbs " + addr +
                          ",body: {\"Items\":[{\"Id\":3,\"Name\":\"Out of memory\",\"Content\":"
                          "\"oom \\u003ckiller\\u003e\",\"ShortName\":\"oom\"}],\"SessionId\":"
                          "\"s-1\"}")
                .size(),
            1u)
      << logs.All();

  // No rules: an empty array, and the answer is still given back whole.
  auto empty = MineKernelLogKeywords(rpctest::kIp);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->klogconfs_size(), 0);
  auto req2 = peer->Requests<tessal3::KernelLogConfRequest>(HeartbeatPeer::kKernelLogConf).at(1);
  // The scripted empty answer sets no session id, yet the returned one equals the second
  // request's.
  EXPECT_EQ(empty->sessionid(), req2.sessionid());
  EXPECT_EQ(
      logs.Matching(",body: {\"Items\":[],\"SessionId\":\"" + req2.sessionid() + "\"}").size(), 1u)
      << logs.All();
}

// MinePlugins and ReportVersion log their bodies in protobuf text form (Name: value, nested
// messages in braces) rather than JSON.
TEST_F(HeartbeatCallTest, PluginsAndVersionAreLoggedInTheTextRendering) {
  tessal3::MonitorItemsResponse rsp;
  auto* item = rsp.add_monitoritems();
  item->set_id(11);
  item->set_scriptname("xa.sh");
  rsp.add_monitorprocesses()->set_processname("sshd");
  rsp.add_monitorports(22);
  rsp.set_sessionid("s-2");
  peer->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(rsp)});
  // An IP with a suffix is sent to the peer unchanged.
  auto got = MinePlugins("10.1.2.3-mini");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->SerializeAsString(), rsp.SerializeAsString());
  auto req = peer->Requests<tessal3::MonitorItemsRequest>(HeartbeatPeer::kMonitorItems).at(0);
  EXPECT_EQ(req.ip(), "10.1.2.3-mini");
  std::string addr = peer->address();
  EXPECT_EQ(
      logs.Matching("[grpc][MinePlugins] request to hbs " + addr + ",body: Ip: \"10.1.2.3-mini\"" +
                    " SessionId: \"" + req.sessionid() + "\"")
          .size(),
      1u)
      << logs.All();
  EXPECT_EQ(logs.Matching("[grpc][MinePlugins] response from hbs " + addr +
                          ",body: MonitorItems { Id: 11 ScriptName: \"xa.sh\" } "
                          "MonitorProcesses { ProcessName: \"sshd\" } MonitorPorts: 22 "
                          "SessionId: \"s-2\"")
                .size(),
            1u)
      << logs.All();

  // The version string goes into the request as given, and the response line shows only the echoed
  // session id.
  ASSERT_TRUE(ReportVersion(rpctest::kIp, "2.3.10").ok());
  auto v = peer->Requests<tessal3::ReportVersionRequest>(HeartbeatPeer::kReportVersion).at(0);
  EXPECT_EQ(v.ip(), rpctest::kIp);
  EXPECT_EQ(v.version(), "2.3.10");
  EXPECT_EQ(
      logs.Matching("[grpc][ReportVersion] request to hbs " + addr + ",body: Ip: \"" +
                    rpctest::kIp + "\" Version: \"2.3.10\" SessionId: \"" + v.sessionid() + "\"")
          .size(),
      1u)
      << logs.All();
  EXPECT_EQ(logs.Matching("[grpc][ReportVersion] response from hbs " + addr +
                          ",body: SessionId: \"" + v.sessionid() + "\"")
                .size(),
            1u)
      << logs.All();
}

// Every method is scripted to fail once, and each operation's failure line has its own wording, so
// the map lists the exact expected text per name.
TEST_F(HeartbeatCallTest, ServiceErrorsAreLoggedAndReturnedAndTheConnectionGoesBack) {
  for (const char* m : {HeartbeatPeer::kMonitorItems, HeartbeatPeer::kHeartbeatAlive,
                        HeartbeatPeer::kKernelLogConf, HeartbeatPeer::kReportVersion}) {
    peer->Script(m, {Answer::Fail()});
  }
  // Errors come back as the text "rpc error: code = <code> desc = <description>".
  const std::string want = "rpc error: code = Unavailable desc = heartbeat peer unavailable";
  std::string addr = peer->address();
  const std::map<std::string, std::string> lines = {
      {"MinePlugins", "[grpc][MinePlugins] sync my plugins from hbs " + addr + " failed: " + want},
      {"MineHeartbeatAlive",
       "[grpc][MineHeartbeatAlive]get response from hbs " + addr + " failed: " + want},
      {"MineKernelLogKeywords",
       "[grpc][MineKernelLogKeywords] get response from hbs " + addr + " failed: " + want},
      {"ReportVersion", "[grpc][ReportVersion] failed: " + want},
  };
  for (auto& [name, op] : allOps()) {
    SCOPED_TRACE(name);
    common::Error err = op();
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(logs.Matching(lines.at(name)).size(), 1u) << logs.All();
    // One connection serves all four failed calls in turn: after each failure it is back in the
    // pool, so the count stays at 1.
    EXPECT_EQ(HbsGrpcCache().GetConnNums()[addr], 1);
  }
  // The next calls get the default answers again.
  for (auto& [name, op] : allOps()) EXPECT_TRUE(op().ok()) << name;
}

// A zero timeout fails each call with DeadlineExceeded after its request line is logged, and
// nothing reaches the peer; a negative timeout does the same.
TEST_F(HeartbeatCallTest, ZeroTimeoutFailsEveryCallAfterItsRequestLine) {
  setHeartbeat(0);
  for (auto& [name, op] : allOps()) {
    SCOPED_TRACE(name);
    size_t before = logs.Lines().size();
    common::Error err = op();
    EXPECT_NE(err.message().find("rpc error: code = DeadlineExceeded desc = "), std::string::npos)
        << err.message();
    auto lines = logs.Lines();
    // Each call adds exactly two lines: its request line first and then a failure line that
    // contains the returned error text.
    ASSERT_EQ(lines.size(), before + 2) << logs.All();
    EXPECT_NE(lines[before].find("[grpc][" + name + "] request to hbs " + peer->address()),
              std::string::npos);
    EXPECT_NE(lines[before + 1].find(err.message()), std::string::npos);
    // The connection still goes back to the pool even though the call never got out.
    EXPECT_EQ(HbsGrpcCache().GetConnNums()[peer->address()], 1);
  }
  EXPECT_TRUE(peer->Calls().empty());
  setHeartbeat(-4);
  EXPECT_NE(MinePlugins(rpctest::kIp).error().message().find("DeadlineExceeded"),
            std::string::npos);
}

// A one-second timeout with a stalled answer shows that the deadline ends a call the peer never
// answers.
TEST_F(HeartbeatCallTest, DeadlineCoversAStalledCall) {
  setHeartbeat(1);
  peer->Script(HeartbeatPeer::kHeartbeatAlive, {Answer::Stall()});
  auto got = MineHeartbeatAlive(1, rpctest::kIp);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
}

TEST_F(HeartbeatCallTest, NoInstanceGivesTheConnectFailureLineWithAnEmptyAddress) {
  // With no instance listed, there is no address to dial, so the failure line shows "add:"
  // followed by nothing.
  rpctest::SetInstances("heartbeatns", {});
  for (auto& [name, op] : allOps()) {
    SCOPED_TRACE(name);
    common::Error err = op();
    ASSERT_FALSE(err.ok());
    // The trailing newline pins the error text as the end of the line.
    EXPECT_EQ(logs.Matching("[grpc][" + name +
                            "] connect to hbs failed, add:, error:" + err.message() + "\n")
                  .size(),
              1u)
        << logs.All();
  }
  // The call stops before any request: nothing reaches the peer and no request line is logged.
  EXPECT_TRUE(peer->Calls().empty());
  EXPECT_TRUE(logs.Matching("request to hbs").empty());
}

TEST_F(HeartbeatCallTest, WithoutARequestIdNothingIsSent) {
  // Replaces the randomness used for session ids with one that always fails, so no request id can
  // be made.
  SetUUIDSourceForTest([](void*, size_t) { return common::Error("no randomness"); });
  for (auto& [name, op] : allOps()) {
    SCOPED_TRACE(name);
    common::Error err = op();
    EXPECT_EQ(err.message(), "no randomness");
    EXPECT_EQ(logs.Matching("[grpc][" + name + "] make request id failed: no randomness").size(),
              1u)
        << logs.All();
    // One idle connection for the address after each call shows that the connection is taken and
    // handed back even though no request goes out.
    EXPECT_EQ(HbsGrpcCache().GetConnNums()[peer->address()], 1);
  }
  // nullptr restores the default source, after which MinePlugins succeeds again.
  SetUUIDSourceForTest(nullptr);
  EXPECT_TRUE(peer->Calls().empty());
  EXPECT_TRUE(logs.Matching("request to hbs").empty());
  EXPECT_TRUE(MinePlugins(rpctest::kIp).ok());
}

// With two instances, the instance is chosen from the agent's configured IP, not from the IP or
// name a call carries, so all three calls land on one peer.
TEST_F(HeartbeatCallTest, RelayedNamesGoToTheInstanceOfTheAgentsOwnIp) {
  auto other = HeartbeatPeer::Start();
  ASSERT_NE(other, nullptr);
  rpctest::SetInstances("heartbeatns", {peer->address(), other->address()});
  ASSERT_TRUE(MineHeartbeatAlive(1, rpctest::kIp).ok());
  ASSERT_TRUE(MineHeartbeatAlive(2, "10.1.2.3-mini").ok());
  ASSERT_TRUE(MineKernelLogKeywords("minihost").ok());
  // Which instance the ring picks is not known in advance, so whichever peer received calls is
  // taken as the chosen one.
  HeartbeatPeer* own = peer->Calls().empty() ? other.get() : peer.get();
  HeartbeatPeer* rest = own == peer.get() ? other.get() : peer.get();
  EXPECT_EQ(own->Calls().size(), 3u);
  EXPECT_TRUE(rest->Calls().empty());
  EXPECT_EQ(own->Requests<tessal3::KernelLogConfRequest>(HeartbeatPeer::kKernelLogConf).at(0).ip(),
            "minihost");
  EXPECT_EQ(
      own->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive).at(1).ip(),
      "10.1.2.3-mini");
}

// formatKlogResponse keeps the order in which items were added (id 2 before id 1), drops
// ModifyTime, and still writes empty Content and ShortName as "".
TEST(HeartbeatRecords, FormatKlogResponseKeepsOrderAndDropsModifyTime) {
  tessal3::KernelLogConfResponse rsp;
  for (int i = 2; i > 0; --i) {
    auto* k = rsp.add_klogconfs();
    k->set_id(i);
    k->set_name("n" + std::to_string(i));
    k->set_modifytime(99);
  }
  rsp.set_sessionid("sid");
  klogResponse r = formatKlogResponse(rsp);
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[0].Id, 2);
  EXPECT_EQ(r.Items[1].Name, "n1");
  EXPECT_EQ(r.SessionId, "sid");
  EXPECT_EQ(
      ToJson(r),
      "{\"Items\":[{\"Id\":2,\"Name\":\"n2\",\"Content\":\"\",\"ShortName\":\"\"},"
      "{\"Id\":1,\"Name\":\"n1\",\"Content\":\"\",\"ShortName\":\"\"}],\"SessionId\":\"sid\"}");
}

// Dials that end at the same time: each pool's gauge must show its counter
// after every one of them, not an older value set late.
TEST_F(HeartbeatCallTest, ConnectionGaugesNeverLagTheirCountersAfterDialsAtOnce) {
  // Binds one pool's counter, its gauge family and label, and the function that both bumps the
  // counter and sets the gauge.
  struct Pool {
    const char* name;
    std::atomic<int64_t>& counter;
    ConnGaugeFamily& family;
    const char* label;
    void (*count)();
  };
  for (Pool p : {Pool{"transfer", TransferCreateGrpcConnections, TransferConnCreateNums,
                      "TransferCreate", CountTransferConnCreated},
                 Pool{"heartbeat", HbsCreateGrpcConnections, HbsConnCreateNums, "HbsCreate",
                      CountHbsConnCreated}}) {
    SCOPED_TRACE(p.name);
    ASSERT_NE(p.family.Family(), nullptr);
    // Add with the same label set returns the gauge that p.count sets.
    prometheus::Gauge& gauge = p.family.Family()->Add({{"connections", p.label}});
    // Many rounds make it likely that the two count() calls overlap in every possible order.
    constexpr int kRounds = 20000;
    std::barrier sync(2);
    int lagging = 0;
    auto dial = [&](bool checks) {
      for (int r = 0; r < kRounds; ++r) {
        // The first wait lines both threads up so their count() calls overlap; the second makes
        // sure both have finished before the check.
        sync.arrive_and_wait();
        p.count();
        sync.arrive_and_wait();
        // Only this thread checks. The other thread is then blocked at the next round's first
        // wait, so the counter and gauge cannot move during the comparison.
        if (checks && gauge.Value() != static_cast<double>(p.counter.load())) ++lagging;
      }
    };
    std::thread other(dial, false);
    dial(true);
    other.join();
    EXPECT_EQ(lagging, 0) << "rounds of " << kRounds;
  }
}

}  // namespace
}  // namespace agent::rpc
