/*
 * Tests the transfer senders `Update`, `UpdateGary` and `StringUpdate` against a local
 * `BackendPeer`, checking what the peer received, what was logged, the process-wide counters and
 * the shared connection pool `GGrpcCache()`. Each test starts from an emptied pool, a fresh peer
 * set as the transfer address with a timeout of 5, and empty "transferns" and "transfergray"
 * instance lists. The counters are global and outlive a test, so most tests read them first and
 * compare deltas. `Update` takes its connection from the pool; the gray and string calls leave the
 * pool untouched.
 */
#include "agent/grpc/transfer.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/pool.h"
#include "message/tessal3/text.h"
#include "peers/backend/backend_peer.h"
#include "rpc_test_env.h"
#include "testing/counter_aside.h"

namespace agent::rpc {
namespace {

using peers::BackendPeer;
using rpctest::LogCapture;

// Lowercase version-4 UUID text; session ids are matched against it, and the tests that count
// distinct ids rely on each request getting a new one.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Builds n distinct gauge values whose name, tags, value and timestamp carry the index, e.g.
// values(3) gives metrics sys.host.test0..2 with values 0.5, 1.5 and 2.5; tests compare their
// serialized bytes with what the peer got.
std::vector<MetricValue> values(int n) {
  std::vector<MetricValue> out;
  for (int i = 0; i < n; ++i) {
    MetricValue v;
    v.set_metric("sys.host.test" + std::to_string(i));
    v.set_endpoint(rpctest::kIp);
    v.set_tags("k=v" + std::to_string(i));
    v.set_value(i + 0.5);
    v.set_timestamp(1700000000 + i);
    v.set_metrictype("gauge");
    v.set_frequency(60);
    out.push_back(v);
  }
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // Registers the connection gauges once for the suite, before any test reads `ConnectionGauge`.
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterConnGauges().ok()); }
  // The pool is emptied first because any idle pooled connection is taken whatever address is
  // configured (see IdleConnectionOfAnEarlierInstanceIsUsedAndNamed), so one left by an earlier
  // test's stopped peer would be used here.
  void SetUp() override {
    rpctest::EmptyPool(GGrpcCache());
    peer = BackendPeer::Start();
    ASSERT_TRUE(peer);
    // The second argument is the call timeout; tests below set 0, -3 and 1 to make calls run out
    // of time.
    rpctest::SetTransfer(peer->address(), 5);
    // Both instance lists start empty, so a name-service lookup only succeeds where a test fills
    // one.
    rpctest::SetInstances("transferns", {});
    rpctest::SetInstances("transfergray", {});
  }
  // A new peer for each test, so its call and request records hold only this test's calls.
  std::unique_ptr<BackendPeer> peer;
  // Captures log lines for the test's lifetime; several tests compare its line count before and
  // after.
  LogCapture logs;
};

// The first `Update` dials once, raising the counter and its gauge, and leaves one pooled
// connection; the second reuses it without dialling.
TEST_F(TransferTest, FirstCallDialsOnceAndTheSecondReusesTheConnection) {
  // The counter (and the gauge it sets) is read from 0.
  agenttest::CounterAside dialled(TransferCreateGrpcConnections);
  ASSERT_EQ(TransferCreateGrpcConnections.load(), 0);
  ASSERT_TRUE(Update(values(2), 0).ok());
  EXPECT_EQ(TransferCreateGrpcConnections.load(), 1);
  EXPECT_EQ(rpctest::ConnectionGauge("transfer_connections_create", "TransferCreate"), 1);
  EXPECT_EQ(GGrpcCache().GetConnNums()[peer->address()], 1);

  ASSERT_TRUE(Update(values(2), 0).ok());
  EXPECT_EQ(TransferCreateGrpcConnections.load(), 1);
  EXPECT_EQ(GGrpcCache().GetConnNums()[peer->address()], 1);
  // The same client-side peer address on both calls shows both went over one connection.
  auto calls = peer->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer, calls[1].peer);
}

// An empty list returns success before any address lookup, dial, log line or count.
TEST_F(TransferTest, EmptyListSendsNothing) {
  int64_t created = TransferCreateGrpcConnections.load();
  int64_t success = TransferSuccessNum.load();
  size_t lines = logs.Lines().size();
  rpctest::SetTransfer("", 5);  // not even a lookup: it would log a failure
  EXPECT_TRUE(Update({}, 0).ok());
  EXPECT_EQ(peer->CallCount(), 0u);
  EXPECT_EQ(logs.Lines().size(), lines);
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created);
  EXPECT_EQ(TransferSuccessNum.load(), success);
  // No connection was ever made, so the pool has no entry at all.
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());
}

TEST_F(TransferTest, RequestCarriesIpTokenValuesAndFreshIds) {
  auto batch = values(3);
  int64_t success = TransferSuccessNum.load();
  // Three calls with retry 0, 1 and 2 send the same batch; each must still carry its own session
  // id.
  for (int retry = 0; retry < 3; ++retry) ASSERT_TRUE(Update(batch, retry).ok());
  auto got = peer->Updates();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const auto& req : got) {
    EXPECT_EQ(req.ip(), rpctest::kIp);
    EXPECT_EQ(req.token(), rpctest::kToken);
    ASSERT_EQ(req.metricvalues_size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(req.metricvalues(i).SerializeAsString(), batch[i].SerializeAsString());
    }
    EXPECT_TRUE(std::regex_match(req.sessionid(), kUuid4)) << req.sessionid();
    ids.insert(req.sessionid());
  }
  EXPECT_EQ(ids.size(), 3u);
  // The success counter counts values, not calls: 3 calls of 3 values add 9.
  EXPECT_EQ(TransferSuccessNum.load(), success + 9);

  // The request is logged for the first attempt only, without the token.
  auto requests =
      logs.Matching("[grpc][Update] request to transfer: " + peer->address() + ",body: ");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(got[0].sessionid()), std::string::npos);
  EXPECT_NE(requests[0].find("sys.host.test2"), std::string::npos);
  // The token appears masked as asterisks, and the next check finds the real token in no log line.
  EXPECT_NE(requests[0].find("**********"), std::string::npos);
  EXPECT_EQ(logs.All().find(rpctest::kToken), std::string::npos);
  // Byte for byte: the request the peer received, its token masked.
  EXPECT_EQ(requests[0], "[grpc][Update] request to transfer: " + peer->address() +
                             ",body: " + message::tessal3::LogText(got[0]));
  // Unlike the request, the response body is logged on every attempt, so three lines are expected.
  auto responses = logs.Matching("[grpc][Update] response from transfer: " + peer->address() +
                                 ",body: {\"Total\":3,\"Invalid\":0,\"Latency\":0,"
                                 "\"Message\":\"ok\",\"SessionId\":\"");
  EXPECT_EQ(responses.size(), 3u);
}

// The peer reports 70000 and then 3; the current latency is the last one reported, and the maximum
// is only checked with at-least because it is global and earlier tests may have raised it.
TEST_F(TransferTest, LatencyIsStoredAndTheMaximumKept) {
  peer->SetLatency(70000);
  ASSERT_TRUE(Update(values(1), 1).ok());
  peer->SetLatency(3);
  ASSERT_TRUE(Update(values(1), 1).ok());
  EXPECT_EQ(TransferCurrentLatency.load(), 3);
  EXPECT_GE(TransferMaxLatency.load(), 70000);
}

// Values the peer marks invalid still count: all 4 sent are added to the success counter.
TEST_F(TransferTest, InvalidValuesAreStillASuccess) {
  peer->SetInvalid(BackendPeer::kAllInvalid);
  int64_t success = TransferSuccessNum.load();
  EXPECT_TRUE(Update(values(4), 0).ok());
  EXPECT_EQ(TransferSuccessNum.load(), success + 4);
}

// A timeout of 0 lets the deadline pass before the call, so it fails with DeadlineExceeded, is
// logged once as a sender failure, counts no success, and the connection stays in the pool.
TEST_F(TransferTest, ExpiredDeadlineFailsAndKeepsTheConnection) {
  rpctest::SetTransfer(peer->address(), 0);
  int64_t success = TransferSuccessNum.load();
  common::Error err = Update(values(1), 0);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("rpc error: code = DeadlineExceeded desc = "), std::string::npos)
      << err.message();
  EXPECT_EQ(logs.Matching("[grpc][Update] sender to transfer: " + peer->address() +
                          " failed: " + err.message())
                .size(),
            1u);
  EXPECT_EQ(GGrpcCache().GetConnNums()[peer->address()], 1);
  EXPECT_EQ(TransferSuccessNum.load(), success);

  // A negative timeout fails the same way.
  rpctest::SetTransfer(peer->address(), -3);
  EXPECT_NE(Update(values(1), 0).message().find("DeadlineExceeded"), std::string::npos);
}

// With a 1 timeout and a peer that never answers, the deadline ends the call and its status
// becomes the exact error text.
TEST_F(TransferTest, DeadlineCoversAStalledCall) {
  rpctest::SetTransfer(peer->address(), 1);
  peer->SetMode(BackendPeer::Mode::kStall);
  common::Error err = Update(values(1), 0);
  EXPECT_EQ(err.message(), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  peer->SetMode(BackendPeer::Mode::kAnswer);
  EXPECT_EQ(GGrpcCache().GetConnNums()[peer->address()], 1);
}

// A status the service returns becomes the error as "rpc error: code = ... desc = ...", and the
// connection is still kept.
TEST_F(TransferTest, ServiceErrorIsReturnedAsItsStatus) {
  peer->SetMode(BackendPeer::Mode::kUnavailable);
  common::Error err = Update(values(1), 0);
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = backend peer unavailable");
  EXPECT_EQ(GGrpcCache().GetConnNums()[peer->address()], 1);
}

// After a success leaves an idle connection, clearing the address still fails the call: the lookup
// comes before the pool is asked, and the peer sees only the first call.
TEST_F(TransferTest, NoAddressAnywhereFailsEvenWithIdleConnections) {
  ASSERT_TRUE(Update(values(1), 0).ok());
  rpctest::SetTransfer("", 5);
  common::Error err = Update(values(1), 0);
  EXPECT_EQ(err.message(), "get transfer addr from zk failed");
  EXPECT_EQ(logs.Matching("[grpc][Update] get transfer addr from zk failed:\n").size(), 1u);
  EXPECT_EQ(peer->CallCount(), 1u);
}

// With no address set, the first instance of "transferns" is used.
TEST_F(TransferTest, InstanceOfTheNameServiceWhenNoAddressIsSet) {
  rpctest::SetTransfer("", 5);
  rpctest::SetInstances("transferns", {peer->address()});
  ASSERT_TRUE(Update(values(1), 0).ok());
  EXPECT_EQ(peer->CallCount(), 1u);
}

// The idle connection to the first peer serves even though the other peer is configured; the
// request log names the connection's address, and the other address appears in no log.
TEST_F(TransferTest, IdleConnectionOfAnEarlierInstanceIsUsedAndNamed) {
  ASSERT_TRUE(Update(values(1), 0).ok());
  auto other = BackendPeer::Start();
  rpctest::SetTransfer(other->address(), 5);
  ASSERT_TRUE(Update(values(1), 0).ok());
  EXPECT_EQ(peer->CallCount(), 2u);
  EXPECT_EQ(other->CallCount(), 0u);
  EXPECT_EQ(logs.Matching("[grpc][Update] request to transfer: " + peer->address()).size(), 2u);
  EXPECT_EQ(logs.Matching(other->address()).size(), 0u);
}

// The peer behind a pooled connection is stopped and a new one configured; the next `Update` must
// find the old connection unusable, log it, and dial the new peer once.
TEST_F(TransferTest, StoppedPeerBehindAnIdleConnection) {
  ASSERT_TRUE(Update(values(1), 0).ok());
  // Borrow the idle connection's channel to watch it.
  PooledConn borrowed = GGrpcCache().GetOneConn(peer->address());
  // The channel pointer is kept after `Close()`; the pool still holds the connection afterwards,
  // as the log line checked below shows.
  std::shared_ptr<grpc::Channel> channel = borrowed.gConn->C;
  borrowed.gConn->Close();
  std::string stopped = peer->address();
  peer->Stop();
  auto next = BackendPeer::Start();
  rpctest::SetTransfer(next->address(), 5);

  // gRPC leaves a channel that lost its peer idle until it is used again;
  // once a reconnection has failed it is in transient failure.
  auto until = std::chrono::system_clock::now() + std::chrono::seconds(20);
  // `GetState(true)` also asks the channel to try connecting; the loop waits, for at most 20
  // seconds, until a failed reconnection puts it in transient failure.
  for (grpc_connectivity_state s;
       (s = channel->GetState(true)) != GRPC_CHANNEL_TRANSIENT_FAILURE;) {
    ASSERT_TRUE(channel->WaitForStateChange(s, until));
  }
  // Drops the test's reference before the pool is used again.
  channel.reset();
  int64_t created = TransferCreateGrpcConnections.load();
  ASSERT_TRUE(Update(values(1), 0).ok());
  EXPECT_EQ(logs.Matching("[grpc][GetOneConn] grpcConn from pool is not available, addr:" +
                          stopped + "\n")
                .size(),
            1u);
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created + 1);
  // The gauge tracks the dial counter: one more than before.
  EXPECT_EQ(rpctest::ConnectionGauge("transfer_connections_create", "TransferCreate"), created + 1);
  EXPECT_EQ(next->CallCount(), 1u);
}

// Without waiting for the old channel to fail, calls over the stale idle connection fail with
// Unavailable until it is found failed, closed and replaced by one dial to the new peer.
TEST_F(TransferTest, CallsOnAConnectionWhosePeerLeftFailUntilANewDial) {
  ASSERT_TRUE(Update(values(1), 0).ok());
  std::string stopped = peer->address();
  peer->Stop();
  auto next = BackendPeer::Start();
  rpctest::SetTransfer(next->address(), 5);
  int64_t created = TransferCreateGrpcConnections.load();
  // The idle connection is taken first (any idle connection serves); its
  // calls fail until it is found failed and closed, at most a few times.
  int failures = 0;
  common::Error err;
  // `Update` runs before the count check, so up to six calls are made; the test passes only if one
  // succeeds after at least one failure.
  while (!(err = Update(values(1), 0)).ok() && failures < 5) {
    // `rfind(prefix, 0) == 0` is a prefix check on the message.
    EXPECT_EQ(err.message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err.message();
    ++failures;
  }
  EXPECT_TRUE(err.ok());
  EXPECT_GE(failures, 1);
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created + 1);
  // The stopped address no longer has a pooled connection.
  EXPECT_EQ(GGrpcCache().GetConnNums()[stopped], 0);
  EXPECT_EQ(next->CallCount(), 1u);
}

TEST_F(TransferTest, UnusableAddressIsRefusedBeforeDialling) {
  rpctest::SetTransfer("127.0.0.1", 5);
  int64_t created = TransferCreateGrpcConnections.load();
  common::Error err = Update(values(1), 0);
  EXPECT_EQ(err.message(), "address 127.0.0.1: missing port in address");
  EXPECT_EQ(logs.Matching("[grpc][GetOneConn] new grpc connection error:" + err.message() +
                          ", addr:127.0.0.1\n")
                .size(),
            1u);
  EXPECT_EQ(logs.Matching("[grpc][Update] connect to transfer failed, add:127.0.0.1, error:" +
                          err.message() + "\n")
                .size(),
            1u);
  EXPECT_EQ(TransferCreateGrpcConnections.load(), created);
}

// `UpdateGary` sends to the first "transfergray" instance, not to the configured peer, and unlike
// `Update` it sends an empty list too, still with the token and a fresh session id.
TEST_F(TransferTest, GrayGoesToTheGrayInstanceOnAConnectionOfItsOwn) {
  auto gray = BackendPeer::Start();
  rpctest::SetInstances("transfergray", {gray->address()});
  int64_t success = TransferSuccessNum.load();
  ASSERT_TRUE(UpdateGary(values(2)).ok());
  ASSERT_TRUE(UpdateGary({}).ok());
  EXPECT_EQ(peer->CallCount(), 0u);
  auto got = gray->Updates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[1].metricvalues_size(), 0);
  EXPECT_EQ(got[1].token(), rpctest::kToken);
  EXPECT_TRUE(std::regex_match(got[1].sessionid(), kUuid4));
  EXPECT_NE(got[0].sessionid(), got[1].sessionid());
  // A connection per call, never pooled, nothing counted.
  auto calls = gray->Calls();
  // Different client peer addresses show each call dialled its own connection.
  EXPECT_NE(calls[0].peer, calls[1].peer);
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());
  EXPECT_EQ(TransferSuccessNum.load(), success);
  auto requests = logs.Matching("[grpc][UpdateGary] request to transfer: " + gray->address());
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i], "[grpc][UpdateGary] request to transfer: " + gray->address() +
                               ",body: " + message::tessal3::LogText(got[i]));
  }
  EXPECT_EQ(logs.Matching("[grpc][UpdateGary] response from transfer: " + gray->address()).size(),
            2u);
  EXPECT_EQ(logs.All().find(rpctest::kToken), std::string::npos);
}

// The returned error and the log line word the failure differently: "get UpdateGary addr" against
// "get transfer addr".
TEST_F(TransferTest, GrayWithoutInstanceFails) {
  common::Error err = UpdateGary(values(1));
  EXPECT_EQ(err.message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(logs.Matching("[grpc][UpdateGary] get transfer addr from zk failed:\n").size(), 1u);
}

// A failing gray call returns the peer's status and logs it once as a sender failure.
TEST_F(TransferTest, GrayFailureIsReturned) {
  auto gray = BackendPeer::Start();
  gray->SetMode(BackendPeer::Mode::kUnavailable);
  rpctest::SetInstances("transfergray", {gray->address()});
  common::Error err = UpdateGary(values(1));
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = backend peer unavailable");
  EXPECT_EQ(logs.Matching("[grpc][UpdateGary] sender to transfer: " + gray->address() +
                          " failed: " + err.message())
                .size(),
            1u);
}

// String values go to the configured address on a connection outside the pool; the second value
// leaves most fields unset to show how empty fields are written.
TEST_F(TransferTest, StringValuesAreSentAndLoggedAsTheirSummary) {
  std::vector<StringMetricValue> sv(2);
  sv[0].set_metric("app.state");
  sv[0].set_endpoint(rpctest::kIp);
  sv[0].set_tags("a=<b>&c");
  sv[0].set_value("up");
  sv[0].set_timestamp(1700000000);
  sv[1].set_metric("app.note");
  sv[1].set_value("");
  ASSERT_TRUE(StringUpdate(sv).ok());
  auto got = peer->StringUpdates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), rpctest::kIp);
  EXPECT_EQ(got[0].token(), rpctest::kToken);
  ASSERT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[0].metricvalues(0).tags(), "a=<b>&c");
  EXPECT_TRUE(GGrpcCache().GetConnNums().empty());

  auto lines =
      logs.Matching("[grpc][StringUpdate] request to transfer: " + peer->address() + ",body: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("{\"sessionid\":\"" + got[0].sessionid() +
                          "\",\"ip\":\"10.1.2.3\","
                          "\"metricvalues\":[{\"metric\":\"app.state\",\"endpoint\":\"10.1.2.3\","
                          "\"tags\":\"a=\\u003cb\\u003e\\u0026c\",\"value\":\"up\","
                          "\"timestamp\":1700000000},{\"metric\":\"app.note\",\"endpoint\":\"\","
                          "\"tags\":\"\",\"value\":\"\",\"timestamp\":0}]}"),
            std::string::npos)
      << lines[0];
  // The response log's Total is the number of values sent, 2.
  EXPECT_EQ(logs.Matching("[grpc][StringUpdate] response from transfer: " + peer->address() +
                          ",body: {\"Total\":2,\"Invalid\":0,\"Latency\":0,\"Message\":\"ok\"")
                .size(),
            1u);

  // An empty list is still sent and logged with an empty metricvalues array.
  ASSERT_TRUE(StringUpdate({}).ok());
  EXPECT_EQ(logs.Matching("\"metricvalues\":[]}").size(), 1u);
  EXPECT_EQ(logs.All().find(rpctest::kToken), std::string::npos);
}

// `StringUpdate` looks up its address as `Update` does, falling back to "transferns"; an address
// without a port fails with its own log wording.
TEST_F(TransferTest, StringUpdateFindsTheInstanceOrFails) {
  rpctest::SetTransfer("", 5);
  common::Error err = StringUpdate({StringMetricValue()});
  EXPECT_EQ(err.message(), "get transfer addr from zk failed");
  EXPECT_EQ(logs.Matching("[grpc][StringUpdate] get transfer addr from zk failed:\n").size(), 1u);
  rpctest::SetInstances("transferns", {peer->address()});
  EXPECT_TRUE(StringUpdate({StringMetricValue()}).ok());
  EXPECT_EQ(peer->StringUpdates().size(), 1u);

  rpctest::SetTransfer("127.0.0.1", 5);
  err = StringUpdate({StringMetricValue()});
  EXPECT_EQ(err.message(), "address 127.0.0.1: missing port in address");
  EXPECT_EQ(logs.Matching("[grpc][StringUpdate] connection to transfer 127.0.0.1 failed: " +
                          err.message())
                .size(),
            1u);
}

// 8 threads make 20 calls of 5 values each over the shared pool; every one must succeed, so the
// peer sees 160 calls.
TEST_F(TransferTest, ConcurrentCallsShareThePoolSafely) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Failures are gathered under `mu` and checked once, after all threads have joined.
        if (common::Error err = Update(values(5), 1); !err.ok()) {
          std::lock_guard lock(mu);
          failures.push_back(err.message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, testing::IsEmpty());
  EXPECT_EQ(peer->CallCount(), 160u);
  // Each thread holds at most one connection at a time, so the test expects no more than 8 pooled
  // ones.
  EXPECT_LE(GGrpcCache().GetConnNums()[peer->address()], 8);
}

}  // namespace
}  // namespace agent::rpc
