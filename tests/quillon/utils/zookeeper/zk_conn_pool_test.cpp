// The connection pool against a real ZooKeeper server: one session per
// connect string, replacement of a connection that lost its session, the
// reads, and the error lines of connect strings that cannot work.
#include "quillon/utils/zookeeper/zk_conn_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "peers/zookeeper/loopback.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_suite.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "quillon/utils/zookeeper/zk/errors.h"
#include "testing/log_capture.h"

namespace quillon::zookeeper {
namespace {

using namespace std::chrono_literals;
using agenttest::LogCapture;

using PoolTest = peers::ZooKeeperSuite;

// Checks that the pool keys clients by the exact connect string: asking twice with the same text
// returns the same shared client, and that client already holds a session when first returned.
TEST_F(PoolTest, OneSessionPerConnectString) {
  auto a = GetZkInstance(server().address());
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->cstr, server().address());
  EXPECT_EQ(a->conn->State(), zk::StateHasSession);
  auto b = GetZkInstance(server().address());
  ASSERT_TRUE(b.ok());
  // Equal pointers show that the second lookup reused the cached client instead of dialling again.
  EXPECT_EQ(b->conn, a->conn);

  // Another text for the same server is another entry with its own session.
  std::string twice = server().address() + "," + server().address();
  // The doubled list names the same server twice, but the text differs from the single address, so
  // the pool builds a second client. The differing session IDs below show the server treats it as
  // a separate session.
  auto c = GetZkInstance(twice);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(c->conn, a->conn);
  EXPECT_NE(c->conn->SessionID(), a->conn->SessionID());
  // Both entries stay cached side by side, and each text keeps returning its own client.
  EXPECT_EQ(GetZkInstance(twice)->conn, c->conn);
  EXPECT_EQ(GetZkInstance(server().address())->conn, a->conn);
}

TEST_F(PoolTest, ReadsDataAndChildren) {
  peers::ZkAdmin admin(server().address());
  ASSERT_TRUE(admin.CreateAll("/pool/reads").ok());
  // The length is given explicitly so that the embedded zero byte is kept, and the read must match
  // every byte, including those above 0x7f.
  const std::string binary("\x0a\x00\xff\x80", 4);
  ASSERT_TRUE(admin.Create("/pool/reads/x", binary).ok());
  ASSERT_TRUE(admin.CreateNoData("/pool/reads/y").ok());

  auto c = GetZkInstance(server().address());
  ASSERT_TRUE(c.ok());
  auto data = c->GetNode("/pool/reads/x");
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(*data, binary);
  // A node created without data reads back as an empty string, just like a node with empty data.
  EXPECT_EQ(*c->GetNode("/pool/reads/y"), "");
  EXPECT_EQ(c->GetNode("/pool/reads/z").error(), zk::ErrNoNode);

  auto kids = c->ListChildren("/pool/reads");
  ASSERT_TRUE(kids.ok());
  // Child order from the server is not relied on, so the list is sorted before comparing.
  std::vector<std::string> sorted = *kids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->ListChildren("/pool/none").error(), zk::ErrNoNode);

  // The watcher call returns the client's own result type rather than an error-or-value, so its
  // err and watch fields are checked directly.
  zk::ChildrenWResult w = c->GetChildrenWatcher("/pool/reads");
  ASSERT_TRUE(w.err.ok());
  ASSERT_TRUE(w.watch);
  ASSERT_TRUE(admin.Create("/pool/reads/w", "1").ok());
  auto ev = w.watch->RecvFor(30s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, zk::EventNodeChildrenChanged);
  EXPECT_EQ(c->GetChildrenWatcher("").err, zk::ErrInvalidPath);
}

TEST_F(PoolTest, EmptyPathsFailWithoutContactingZooKeeper) {
  // The client is null, so passing this test shows that an empty path is refused before any client
  // is used.
  ZkConn none{"", nullptr};  // a request would need a client
  EXPECT_EQ(none.GetNode("").error().message(), "Invalid Path");
  EXPECT_EQ(none.ListChildren("").error().message(), "Invalid Path");
}

TEST_F(PoolTest, ConnectStringsThatTheClientRefuses) {
  struct Case {
    std::string connstr;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"", "Connect zk server failed:invalid connect string"},
      {"127.0.0.1:1,,127.0.0.1:2",
       "Connect zk servers [127.0.0.1:1  127.0.0.1:2] failed:invalid connect string"},
      {"127.0.0.1:1,", "Connect zk servers [127.0.0.1:1 ] failed:invalid connect string"},
      {"127.0.0.1:2181:1", "Connect zk servers [127.0.0.1:2181:1] failed:invalid connect string"},
      {"127.0.0.1:port", "Connect zk servers [127.0.0.1:port] failed:invalid connect string"},
      {"[::1:2181", "Connect zk servers [[::1:2181] failed:invalid connect string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connstr);
    // Logs are captured afresh for each case, so each case expects exactly one error line of its
    // own.
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    auto r = GetZkInstance(c.connstr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrInvalidServers);
    EXPECT_EQ(r.error().message(), "invalid connect string");
    EXPECT_EQ(logs.Lines(log::kError), std::vector<std::string>{c.line});
    // Refused before any dial: no pass over the servers.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  }
}

TEST_F(PoolTest, UnreachableServersFailAfterOnePass) {
  // Both ports are free when asked for, so dials to them are expected to be refused.
  int p1 = peers::FreeLoopbackPort();
  int p2 = peers::FreeLoopbackPort();
  std::string one = peers::LoopbackAddress(p1);
  std::string two = one + "," + peers::LoopbackAddress(p2);
  // A single address and a two-address list must both end in ErrConnect after one pass over the
  // servers.
  for (const std::string& connstr : {one, two}) {
    SCOPED_TRACE(connstr);
    LogCapture logs;
    auto t0 = std::chrono::steady_clock::now();
    auto r = GetZkInstance(connstr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrConnect);
    EXPECT_EQ(r.error().message(), "can not connect remote servers");
    // Each refused dial is quick; the pass ends with the client's 1 s wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    // Commas become spaces to match the logged list: "a,b" is written as "[a b]". This line spells
    // "Servers" with a capital S, unlike the line for refused strings.
    std::string list = connstr;
    std::replace(list.begin(), list.end(), ',', ' ');
    EXPECT_EQ(logs.Lines(log::kError),
              std::vector<std::string>{"Connect zk Servers [" + list +
                                       "] failed:can not connect remote servers"});
  }
}

TEST_F(PoolTest, AConnectionWithoutSessionIsReplacedAtNextUse) {
  auto before = GetZkInstance(server().address());
  ASSERT_TRUE(before.ok());
  std::shared_ptr<zk::Conn> old = before->conn;
  int64_t oldSession = old->SessionID();

  // The wait confirms that the cached client has lost its session before the restart, so the next
  // lookup finds a connection without one.
  server().Stop();
  ASSERT_TRUE(nstest::WaitUntil([&] { return old->State() != zk::StateHasSession; }));
  ASSERT_TRUE(server().Start().ok());

  auto after = GetZkInstance(server().address());
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_NE(after->conn, old);
  EXPECT_EQ(after->conn->State(), zk::StateHasSession);
  EXPECT_NE(after->conn->SessionID(), oldSession);
  EXPECT_EQ(GetZkInstance(server().address())->conn, after->conn);
  // The replaced client was closed: a handle kept from before gets nothing.
  EXPECT_EQ(before->ListChildren("/").error(), zk::ErrClosing);
  EXPECT_TRUE(after->ListChildren("/").ok());
}

}  // namespace
}  // namespace quillon::zookeeper
