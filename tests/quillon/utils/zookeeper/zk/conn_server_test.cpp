// The client against a real ZooKeeper server started for this file: reads of
// real nodes, a watch fired by a real change, and the session across a
// server restart and after an expiry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/base/random.h"
#include "common/base/strfmt.h"
#include "peers/zookeeper/tcp_relay.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_suite.h"
#include "quillon/utils/zookeeper/zk/conn.h"
#include "quillon/utils/zookeeper/zk/test_util.h"

namespace quillon::zk {
namespace {

using namespace std::chrono_literals;
using namespace quillon::zk::fixture;

class ServerTest : public peers::ZooKeeperSuite {
 protected:
  void SetUp() override {
    ZooKeeperSuite::SetUp();
    if (HasFatalFailure()) return;
    // Servers are dialled in the order listed.
    common::SetRandIntForTest([](int64_t n) { return n - 1; });
  }
  void TearDown() override { common::SetRandIntForTest(nullptr); }

  // Whether the server still keeps the session.
  static bool sessionListed(int64_t id) {
    std::string dump = server().FourLetterWord("dump");
    size_t end = dump.find("ephemeral nodes dump:");
    if (dump.find("SessionTracker dump:") == std::string::npos || end == std::string::npos)
      return true;  // no answer: cannot tell yet
    return dump.substr(0, end).find(common::Sprintf("0x%x", id)) != std::string::npos;
  }
};

ConnectResult connectWithSession(const std::vector<std::string>& servers) {
  ConnectResult r = Connect(servers, 4s);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  if (!r.err.ok()) return r;
  EXPECT_TRUE(WaitForState(*r.events, StateHasSession));
  return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(ServerTest, ChildrenAndDataOfRealNodes) {
  peers::ZkAdmin admin(server().address());
  // An instance record as protobuf writes it: bytes above 0x7f and a zero.
  static const char kRecord[] =
      "\x0a\x08"
      "10.0.0.1"
      "\x50\x90\x3f\x00\xff\x80";
  const std::string binary(kRecord, sizeof kRecord - 1);
  ASSERT_TRUE(admin.CreateAll("/svc").ok());
  ASSERT_TRUE(admin.Create("/svc/a", "alpha").ok());
  ASSERT_TRUE(admin.Create("/svc/b", binary).ok());
  ASSERT_TRUE(admin.CreateNoData("/svc/c").ok());
  ASSERT_TRUE(admin.Create("/svc/d", "").ok());

  auto [conn, events, err] = connectWithSession({server().address()});
  ASSERT_TRUE(conn);
  auto ch = conn->Children("/svc");
  ASSERT_TRUE(ch.err.ok()) << ch.err.message();
  EXPECT_EQ(sorted(ch.children), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(ch.stat.NumChildren, 4);

  auto a = conn->Get("/svc/a");
  ASSERT_TRUE(a.err.ok());
  EXPECT_EQ(a.data, "alpha");
  auto b = conn->Get("/svc/b");
  ASSERT_TRUE(b.err.ok());
  EXPECT_EQ(b.data, binary);
  EXPECT_EQ(b.stat.DataLength, static_cast<int32_t>(binary.size()));
  for (const char* empty : {"/svc/c", "/svc/d"}) {
    auto e = conn->Get(empty);
    EXPECT_TRUE(e.err.ok()) << empty;
    EXPECT_EQ(e.data, "") << empty;
  }
  auto root = conn->Children("/");
  ASSERT_TRUE(root.err.ok());
  EXPECT_NE(std::find(root.children.begin(), root.children.end(), "svc"), root.children.end());

  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(ServerTest, MissingPathGivesNoNodeAndLeavesNoWatch) {
  auto [conn, events, err] = connectWithSession({server().address()});
  ASSERT_TRUE(conn);
  auto ch = conn->Children("/does/not/exist");
  EXPECT_EQ(ch.err, ErrNoNode);
  EXPECT_EQ(ch.err.message(), "zk: node does not exist");
  auto w = conn->ChildrenW("/does-not-exist");
  EXPECT_EQ(w.err, ErrNoNode);
  EXPECT_FALSE(w.watch);
  EXPECT_EQ(conn->Get("/does-not-exist").err, ErrNoNode);
  // Creating the node now fires nothing: no watch was left behind.
  peers::ZkAdmin admin(server().address());
  ASSERT_TRUE(admin.CreateAll("/does-not-exist/child").ok());
  auto ok = conn->Children("/does-not-exist");
  EXPECT_TRUE(ok.err.ok());
  conn->Close();
  while (auto ev = events->RecvFor(30s)) EXPECT_EQ(ev->Type, EventSession) << ev->Path;
}

TEST_F(ServerTest, ChildWatchIsFiredByARealCreate) {
  peers::ZkAdmin admin(server().address());
  ASSERT_TRUE(admin.CreateAll("/watched").ok());
  auto [conn, events, err] = connectWithSession({server().address()});
  ASSERT_TRUE(conn);
  auto w = conn->ChildrenW("/watched");
  ASSERT_TRUE(w.err.ok()) << w.err.message();
  EXPECT_TRUE(w.children.empty());
  ASSERT_TRUE(w.watch);

  ASSERT_TRUE(admin.Create("/watched/instance-1", "x").ok());
  auto ev = w.watch->RecvFor(30s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventNodeChildrenChanged);
  EXPECT_EQ(ev->Path, "/watched");
  EXPECT_TRUE(ev->Err.ok());
  EXPECT_FALSE(w.watch->Recv());  // one-shot

  // The notification is on the event stream too.
  bool onStream = false;
  while (auto e = events->RecvFor(5s)) {
    if (e->Type == EventNodeChildrenChanged && e->Path == "/watched") {
      onStream = true;
      break;
    }
  }
  EXPECT_TRUE(onStream);

  auto again = conn->Children("/watched");
  EXPECT_EQ(again.children, std::vector<std::string>{"instance-1"});
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(ServerTest, WatchesAreKeptAcrossAServerRestartWithinTheSession) {
  peers::ZkAdmin admin(server().address());
  ASSERT_TRUE(admin.CreateAll("/restart").ok());
  // The second server of the list is a relay to the same server: after the
  // loss the client dials it, and the relay holds the handshake until the
  // server is back (a dying server may still accept for a moment).
  peers::TcpRelay relay(server().port());
  relay.Hold();
  auto [conn, events, err] = connectWithSession({server().address(), relay.address()});
  ASSERT_TRUE(conn);
  int64_t session = conn->SessionID();
  ASSERT_NE(session, 0);
  auto w = conn->ChildrenW("/restart");
  ASSERT_TRUE(w.err.ok()) << w.err.message();

  ASSERT_TRUE(server().Restart().ok()) << server().LogTail();
  relay.Release();
  ASSERT_TRUE(WaitUntil(
      [&, c = conn] { return relay.bridged() >= 1 && c->State() == StateHasSession; }, 60s))
      << ToString(conn->State());
  EXPECT_EQ(conn->SessionID(), session);

  ASSERT_TRUE(admin.Create("/restart/after", "x").ok());
  auto ev = w.watch->RecvFor(30s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventNodeChildrenChanged);
  EXPECT_EQ(ev->Path, "/restart");
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(ServerTest, ANewSessionFollowsAnExpiredOne) {
  StderrCapture cap;
  peers::ZkAdmin admin(server().address());
  ASSERT_TRUE(admin.CreateAll("/expiry").ok());
  // First a relay that will fall silent, then one that holds the client's
  // next handshake until the server has dropped the session, then the
  // server itself.
  peers::TcpRelay silent(server().port());
  peers::TcpRelay late(server().port());
  late.Hold();
  auto [conn, events, err] =
      connectWithSession({silent.address(), late.address(), server().address()});
  ASSERT_TRUE(conn);
  int64_t session = conn->SessionID();
  ASSERT_NE(session, 0);
  auto w = conn->ChildrenW("/expiry");
  ASSERT_TRUE(w.err.ok()) << w.err.message();

  silent.Freeze();
  ASSERT_TRUE(WaitUntil([&] { return late.accepted() >= 1; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return !sessionListed(session); }, 60s));
  late.Release();

  auto ev = w.watch->RecvFor(60s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventNotWatching);
  EXPECT_EQ(ev->State, StateDisconnected);
  EXPECT_EQ(ev->Path, "/expiry");
  EXPECT_EQ(ev->Err, ErrSessionExpired);
  ASSERT_TRUE(WaitUntil([&, c = conn] { return c->State() == StateHasSession; }, 60s));
  EXPECT_NE(conn->SessionID(), session);
  EXPECT_NE(conn->SessionID(), 0);
  EXPECT_TRUE(conn->Children("/expiry").err.ok());
  EXPECT_TRUE(cap.WaitFor("authentication failed: zk: session has been expired by the server"));
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

}  // namespace
}  // namespace quillon::zk
