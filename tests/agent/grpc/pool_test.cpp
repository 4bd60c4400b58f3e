/*
 * Tests the GrpcCache pool from NewGrpcCache: GetOneConn dials or hands out an idle connection,
 * Close on a handed-out connection returns it to the pool or closes it, sweeps drop addresses the
 * name service no longer lists, and GetOneHbsConn picks the heartbeat instance through a hash
 * ring. Each test object builds its own pool and starts a BackendPeer. Checks go through
 * GetConnNums (idle connections per known address), GetConnInfo, the peer's recorded calls and the
 * captured log lines.
 */
#include "agent/grpc/pool.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <regex>

#include "agent/grpc/ring.h"
#include "peers/backend/backend_peer.h"
#include "rpc_test_env.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace agent::rpc {
namespace {

using peers::BackendPeer;
using rpctest::LogCapture;

// One successful call on the connection, so that it is ready.
void callOnce(const std::shared_ptr<GrpcConn>& g) {
  grpc::ClientContext ctx;
  // Makes an Update call over the connection's channel with a ten-second deadline; an ASSERT
  // failure here only ends the helper, but it still marks the test as failed.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  tessal3::TransferRequest req;
  tessal3::TransferResponse rsp;
  ASSERT_TRUE(tessal3::Transfer::NewStub(g->C)->Update(&ctx, req, &rsp).ok());
}

// Drives an idle channel whose peer is gone into transient failure, as a
// reconnection attempt leaves it.
void waitTransientFailure(const std::shared_ptr<grpc::Channel>& ch) {
  auto until = std::chrono::system_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Passing true asks an idle channel to try to connect; the loop then waits through each state
    // change until transient failure, failing if 20 seconds pass first.
    grpc_connectivity_state s = ch->GetState(true);
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE) return;
    ASSERT_TRUE(ch->WaitForStateChange(s, until)) << "state stayed " << s;
  }
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer = BackendPeer::Start();
    ASSERT_TRUE(peer);
    rpctest::SetTransfer("", 5);
  }
  // A fresh pool per test object, separate from the process-wide heartbeat pool.
  std::unique_ptr<GrpcCache> pool = NewGrpcCache();
  std::unique_ptr<BackendPeer> peer;
  LogCapture logs;
};

TEST_F(PoolTest, FirstCallDialsAndCloseKeepsTheConnection) {
  PooledConn first = pool->GetOneConn(peer->address());
  ASSERT_TRUE(first.err.ok());
  EXPECT_TRUE(first.isNewCreated);
  EXPECT_EQ(first.existedAddr, "");
  EXPECT_EQ(first.gConn->addr, peer->address());
  // The address is known from the dial on, with no idle connection yet.
  EXPECT_EQ(pool->GetConnNums(), (std::map<std::string, int64_t>{{peer->address(), 0}}));
  EXPECT_TRUE(pool->GetConnInfo().empty());

  callOnce(first.gConn);
  auto* channel = first.gConn->C.get();
  first.gConn->Close();
  EXPECT_EQ(pool->GetConnNums()[peer->address()], 1);
  auto info = pool->GetConnInfo();
  ASSERT_EQ(info[peer->address()].size(), 1u);
  // Each idle connection is listed by a date-time string of the form YYYY-MM-DD HH:MM:SS.
  EXPECT_TRUE(std::regex_match(info[peer->address()][0],
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));

  PooledConn second = pool->GetOneConn(peer->address());
  ASSERT_TRUE(second.err.ok());
  EXPECT_FALSE(second.isNewCreated);
  EXPECT_EQ(second.existedAddr, peer->address());
  // The second request gets the same channel back, and existedAddr names the address it was pooled
  // under.
  EXPECT_EQ(second.gConn->C.get(), channel);
  callOnce(second.gConn);
  second.gConn->Close();
  // Both calls went over one TCP connection.
  auto calls = peer->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer, calls[1].peer);
}

TEST_F(PoolTest, AnyIdleConnectionServesAnotherAddress) {
  auto other = BackendPeer::Start();
  PooledConn a = pool->GetOneConn(peer->address());
  PooledConn b = pool->GetOneConn(other->address());
  a.gConn->Close();
  b.gConn->Close();
  // Nothing listens on this address, yet an idle connection for another address is handed out and
  // keeps its own addr; the requested address is never recorded.
  PooledConn c = pool->GetOneConn("127.0.0.1:1");
  ASSERT_TRUE(c.err.ok());
  EXPECT_FALSE(c.isNewCreated);
  EXPECT_TRUE(c.existedAddr == peer->address() || c.existedAddr == other->address());
  EXPECT_EQ(c.gConn->addr, c.existedAddr);
  EXPECT_EQ(pool->GetConnNums().count("127.0.0.1:1"), 0u);
  c.gConn->Close();
}

// An idle connection whose channel is in transient failure is dropped with a log line, and the
// requested address is dialled fresh.
TEST_F(PoolTest, FailedIdleConnectionIsReplacedByOneDial) {
  PooledConn first = pool->GetOneConn(peer->address());
  callOnce(first.gConn);
  std::shared_ptr<grpc::Channel> channel = first.gConn->C;
  first.gConn->Close();
  peer->Stop();
  waitTransientFailure(channel);

  auto next = BackendPeer::Start();
  PooledConn got = pool->GetOneConn(next->address());
  ASSERT_TRUE(got.err.ok());
  EXPECT_TRUE(got.isNewCreated);
  EXPECT_EQ(got.existedAddr, "");
  EXPECT_EQ(got.gConn->addr, next->address());
  EXPECT_NE(got.gConn->C, channel);
  EXPECT_EQ(logs.Matching("[grpc][GetOneConn] grpcConn from pool is not available, addr:" +
                          peer->address() + "\n")
                .size(),
            1u);
  // The failed connection's address stays known but has no idle connection left.
  EXPECT_EQ(pool->GetConnNums()[peer->address()], 0);
  got.gConn->Close();
}

// A connection handed back while its channel is failing is closed rather than pooled.
TEST_F(PoolTest, FailedConnectionHandedBackIsClosed) {
  PooledConn got = pool->GetOneConn(peer->address());
  callOnce(got.gConn);
  peer->Stop();
  waitTransientFailure(got.gConn->C);
  got.gConn->Close();
  EXPECT_EQ(pool->GetConnNums()[peer->address()], 0);
}

TEST_F(PoolTest, UnusableAddressIsRefusedBeforeDialling) {
  // An empty address, a host with no port and an empty port are all refused without a dial: no
  // connection, isNewCreated false, and one log line each.
  for (const char* addr : {"", "127.0.0.1", "127.0.0.1:"}) {
    PooledConn got = pool->GetOneConn(addr);
    ASSERT_FALSE(got.err.ok()) << addr;
    EXPECT_EQ(got.gConn, nullptr);
    EXPECT_FALSE(got.isNewCreated);
    EXPECT_EQ(logs.Matching(std::string("[grpc][GetOneConn] new grpc connection error:") +
                            got.err.message() + ", addr:" + addr + "\n")
                  .size(),
              1u);
  }
  EXPECT_EQ(
      logs.Matching("[grpc][GetOneConn] new grpc connection error:empty address, addr:\n").size(),
      1u);
  // A refused address is never recorded in the counts.
  EXPECT_TRUE(pool->GetConnNums().empty());
}

TEST_F(PoolTest, SweepClosesAddressesTheNameServiceNoLongerLists) {
  auto other = BackendPeer::Start();
  PooledConn a = pool->GetOneConn(peer->address());
  PooledConn b = pool->GetOneConn(other->address());
  PooledConn out = pool->GetOneConn("127.0.0.1:2");  // out on a call during the sweep
  a.gConn->Close();
  b.gConn->Close();

  rpctest::SetInstances("transferns", {other->address()});
  // Every known address missing from the "transferns" list is expired, even one whose connection
  // is out; the log lists them sorted, joined by spaces, inside brackets.
  pool->ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool->GetConnNums(), (std::map<std::string, int64_t>{{other->address(), 1}}));
  std::vector<std::string> expired = {"127.0.0.1:2", peer->address()};
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(logs.Matching("[grpc][ClearExpireConns] expire transfer nodes: [" + expired[0] + " " +
                          expired[1] + "]\n")
                .size(),
            1u);
  // Handed back after its address was swept: closed, not pooled.
  out.gConn->Close();
  EXPECT_EQ(pool->GetConnNums().count("127.0.0.1:2"), 0u);

  // A sweep that finds everything listed says nothing.
  size_t before = logs.Lines().size();
  pool->ClearExpireConnsOnce("transferns");
  // The second sweep finds every known address listed and writes no line.
  EXPECT_EQ(logs.Lines().size(), before);
}

TEST_F(PoolTest, SweepKeepsEverythingWhenTheNameServiceFails) {
  PooledConn a = pool->GetOneConn(peer->address());
  a.gConn->Close();
  rpctest::SetInstances("transferns", {});
  // An empty instance list makes the address lookup fail, and the sweep then keeps every
  // connection and logs the failure.
  pool->ClearExpireConnsOnce("transferns");
  EXPECT_EQ(pool->GetConnNums()[peer->address()], 1);
  auto lines = logs.Matching("[ClearExpireConns] get all transfer addrs failed: ");
  ASSERT_EQ(lines.size(), 1u);
}

TEST_F(PoolTest, ClearConnSkipsUnknownAddresses) {
  PooledConn a = pool->GetOneConn(peer->address());
  a.gConn->Close();
  // The unknown address is skipped, and naming the same address twice is harmless; the peer's
  // entry is removed.
  pool->ClearConn({"127.0.0.1:3", peer->address(), peer->address()});
  EXPECT_TRUE(pool->GetConnNums().empty());
}

TEST(GetAllServiceAddr, OneAddressPerInstance) {
  // Duplicate instances collapse into one set entry, and an empty instance list is an error.
  rpctest::SetInstances("transfergray", {"10.0.0.1:1", "10.0.0.2:2", "10.0.0.1:1"});
  auto got = GetAllServiceAddr("transfergray");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::set<std::string>{"10.0.0.1:1", "10.0.0.2:2"}));
  rpctest::SetInstances("transfergray", {});
  EXPECT_FALSE(GetAllServiceAddr("transfergray").ok());
}

class HbsPoolTest : public PoolTest {};

TEST_F(HbsPoolTest, RingPicksTheSameInstanceForTheConfiguredIp) {
  std::unique_ptr<BackendPeer> peers[3] = {BackendPeer::Start(), BackendPeer::Start(),
                                           BackendPeer::Start()};
  std::vector<std::string> addrs;
  for (auto& p : peers) addrs.push_back(p->address());
  rpctest::SetInstances("heartbeatns", addrs);
  // Builds a ring over the distinct addresses in sorted order and asks it for the configured IP;
  // the pool is expected to reach the same answer.
  HashRing ring(20);
  for (const auto& a : std::set<std::string>(addrs.begin(), addrs.end())) ring.Add(a);
  std::string want = *ring.Get(rpctest::kIp);

  PooledHbsConn first = pool->GetOneHbsConn();
  ASSERT_TRUE(first.err.ok());
  EXPECT_TRUE(first.isNewCreated);
  EXPECT_EQ(first.addr, want);
  EXPECT_EQ(first.gConn->addr, want);
  first.gConn->Close();
  // Every later request reuses the one idle connection to that instance, so the pool ends with
  // only that address and one connection.
  for (int i = 0; i < 5; ++i) {
    PooledHbsConn again = pool->GetOneHbsConn();
    ASSERT_TRUE(again.err.ok());
    EXPECT_FALSE(again.isNewCreated);
    EXPECT_EQ(again.addr, want);
    again.gConn->Close();
  }
  EXPECT_EQ(pool->GetConnNums(), (std::map<std::string, int64_t>{{want, 1}}));
}

TEST_F(HbsPoolTest, NoInstanceGivesTheNameServiceError) {
  // With no heartbeat instance, the lookup error comes back with an empty address, no connection,
  // and a single log line.
  rpctest::SetInstances("heartbeatns", {});
  PooledHbsConn got = pool->GetOneHbsConn();
  ASSERT_FALSE(got.err.ok());
  EXPECT_EQ(got.addr, "");
  EXPECT_EQ(got.gConn, nullptr);
  EXPECT_EQ(logs.Matching("[grpc][GetOneHbsConn] get service addr failed, error:" +
                          got.err.message() + "\n")
                .size(),
            1u);
}

}  // namespace
}  // namespace agent::rpc
