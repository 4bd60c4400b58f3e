// The watched and the unwatched fetch against a real ZooKeeper server: the
// server's order and the random pick, children that are skipped and their
// lines, paths and connect strings that fail, the watch chain across a change
// and across a server restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/base/strfmt.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_suite.h"
#include "quillon/utils/nameservice/name_container.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "quillon/utils/zookeeper/zk/errors.h"
#include "quillon/utils/zookeeper/zk_conn_pool.h"
#include "testing/log_capture.h"

namespace quillon::nameservice {
namespace {

using namespace std::chrono_literals;
using agenttest::LogCapture;
using nstest::LenField;
using nstest::Record;
using nstest::WaitUntil;

// Each test runs against the suite's ZooKeeper server, reached through addr() and controlled
// through server(). The helpers read the children back through the pooled client, and read a
// name's stored instances through GetAllInstance.
class FetchTest : public peers::ZooKeeperSuite {
 protected:
  // The children as the server lists them.
  static std::vector<std::string> serverOrder(const std::string& path) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. On failure it returns an empty list, so the caller's size assertion stops
    // the test.
    auto c = zookeeper::GetZkInstance(addr());
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    auto kids = c->ListChildren(path);
    EXPECT_TRUE(kids.ok());
    return kids.ok() ? *kids : std::vector<std::string>{};
  }

  // Keeps the stored order of the instances. Any error, such as an unknown name or one with no
  // instances, gives an empty vector, so comparing it with a non-empty list fails instead of
  // crashing.
  static std::vector<std::string> ips(const std::string& shortName) {
    auto all = GetAllInstance(shortName);
    std::vector<std::string> out;
    if (all.ok()) {
      for (const auto& n : *all) out.push_back(n.GetIp());
    }
    return out;
  }
};

// Child "n" at index i carries 10.0.0.<i+1>:900<i+1>, so the records name
// their node.
std::string ipOf(const std::string& child) { return "10.0.0." + child.substr(1); }

// Both the watched and the unwatched fetch must store the instances in the order the server lists
// the children, not the order they were created. Random picks must then reach every instance.
TEST_F(FetchTest, ThreeInstancesInTheServersOrderAndPicksReachAll) {
  peers::ZkAdmin admin(addr());
  ASSERT_TRUE(admin.CreateAll("/fetch/three").ok());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(admin
                    .Create(common::Sprintf("/fetch/three/n%d", i),
                            Record(common::Sprintf("10.0.0.%d", i), 9000 + i))
                    .ok());
  }
  std::vector<std::string> expected;
  for (const std::string& child : serverOrder("/fetch/three")) expected.push_back(ipOf(child));
  ASSERT_EQ(expected.size(), 3u);

  LogCapture logs;
  ASSERT_TRUE(nameContainer().FetchZkName(addr(), "three", "/fetch/three").ok());
  ASSERT_TRUE(nameContainer().FetchZkListName(addr(), "three-list", "/fetch/three").ok());
  EXPECT_EQ(ips("three"), expected);
  EXPECT_EQ(ips("three-list"), expected);
  auto all = GetAllInstance("three");
  ASSERT_TRUE(all.ok());
  for (const auto& n : *all) EXPECT_EQ(n.GetPort(), 9000u + std::stoi(n.GetIp().substr(7)));
  EXPECT_TRUE(logs.Lines(log::kError).empty());

  std::set<int64_t> ports;
  // Stops as soon as all three ports have been drawn. The cap of 300 only bounds the loop if a
  // pick never comes up.
  for (int i = 0; i < 300 && ports.size() < 3; ++i) {
    auto inst = GetInstance("three");
    ASSERT_TRUE(inst);
    ports.insert(inst->port);
  }
  EXPECT_EQ(ports, (std::set<int64_t>{9001, 9002, 9003}));
}

// Each child whose data cannot be used is dropped from the name. Its error line differs between
// the watched fetch and the list fetch, and only the one good child survives.
TEST_F(FetchTest, ChildrenThatDoNotDecodeAreSkippedWithTheirLines) {
  peers::ZkAdmin admin(addr());
  ASSERT_TRUE(admin.CreateAll("/fetch/bad").ok());
  // A record holding only field 1 (the ip). Decoding it therefore fails with "port not set".
  const std::string ipOnly = LenField(1, "10.0.0.9");
  struct Child {
    std::string name;
    // With no data, CreateNoData makes a node without a payload. It decodes like the empty string,
    // so it gives the same "ip not set" error.
    std::optional<std::string> data;  // none: a node without data
    std::string err;
  };
  const std::vector<Child> children = {
      {"good", Record("10.0.0.1", 8080), ""},
      {"empty", "", "proto: required field brisca.vorn.NameNodeContent.ip not set"},
      {"nodata", std::nullopt, "proto: required field brisca.vorn.NameNodeContent.ip not set"},
      {"noport", ipOnly, "proto: required field brisca.vorn.NameNodeContent.port not set"},
      {"wiretype", nstest::Key(10, 2) + "\x01\x01" + Record("10.0.0.9", 1),
       "proto: bad wiretype for field brisca.vorn.NameNodeContent.port: got wiretype 2, want 0"},
      {"cut", Record("10.0.0.9", 80).substr(0, 5),
       "proto: NameNodeContent: unexpected end of data"},
      {"zeroport", Record("10.0.0.9", 0), "name node content: port 0 out of range 1-65535"},
      // Read as fields of other numbers, text leaves the record without ip.
      {"text", "10.0.0.9:8080", "proto: required field brisca.vorn.NameNodeContent.ip not set"},
  };
  for (const Child& c : children) {
    std::string path = "/fetch/bad/" + c.name;
    ASSERT_TRUE((c.data ? admin.Create(path, *c.data) : admin.CreateNoData(path)).ok()) << path;
  }
  // Expected lines are built for each form of fetch. The good child has an empty err, so it adds
  // no line to either list.
  std::vector<std::string> watchedLines;
  std::vector<std::string> listLines;
  for (const Child& c : children) {
    if (c.err.empty()) continue;
    std::string path = "/fetch/bad/" + c.name;
    watchedLines.push_back("parse name node[" + path + "]'s content fail:" + c.err);
    listLines.push_back("[name_container][FetchZkName] parse name node content error, fullNode=" +
                        path + ", err=" + c.err);
  }
  // The lines come in the server's order of the children.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  {
    LogCapture logs;
    ASSERT_TRUE(nameContainer().FetchZkName(addr(), "bad", "/fetch/bad").ok());
    EXPECT_EQ(sorted(logs.Lines(log::kError)), sorted(watchedLines));
  }
  {
    LogCapture logs;
    ASSERT_TRUE(nameContainer().FetchZkListName(addr(), "bad-list", "/fetch/bad").ok());
    EXPECT_EQ(sorted(logs.Lines(log::kError)), sorted(listLines));
  }
  // Both fetches keep only the one child that decoded.
  EXPECT_EQ(ips("bad"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(ips("bad-list"), std::vector<std::string>{"10.0.0.1"});
}

// A fetch that succeeds but finds no usable children still replaces the old list. The name then
// fails as empty rather than keeping its earlier instance.
TEST_F(FetchTest, APathWithoutUsableChildrenEmptiesTheName) {
  peers::ZkAdmin admin(addr());
  ASSERT_TRUE(admin.CreateAll("/fetch/none/inner").ok());
  // "junk" does not decode, so the fetch succeeds with zero instances.
  ASSERT_TRUE(admin.Create("/fetch/none/inner/x", "junk").ok());
  nameContainer().SetNameBatch("none", {"/old/a"}, {NameNodeContent{"10.9.9.9", 1, {}}});
  ASSERT_TRUE(nameContainer().FetchZkName(addr(), "none", "/fetch/none/inner").ok());
  // The capture starts after the fetch, so the fetch's own parse error is not included. Only the
  // line GetInstance logs for the empty name is checked.
  LogCapture logs;
  EXPECT_FALSE(GetInstance("none"));
  EXPECT_EQ(logs.Lines(log::kError), std::vector<std::string>{"shortname length to zk node empty"});
  EXPECT_EQ(GetAllInstance("none").error().message(), "shortname length to zk node empty");

  nameContainer().SetNameBatch("none-list", {"/old/a"}, {NameNodeContent{"10.9.9.9", 1, {}}});
  // A leaf with no children at all: the list fetch also stores an empty list.
  ASSERT_TRUE(admin.CreateAll("/fetch/none/leaf").ok());
  ASSERT_TRUE(nameContainer().FetchZkListName(addr(), "none-list", "/fetch/none/leaf").ok());
  EXPECT_EQ(GetAllInstance("none-list").error().message(), "shortname length to zk node empty");
}

// Failed fetches return the error, log exactly the listed lines, and leave the name's previous
// list in place.
TEST_F(FetchTest, FailedFetchesLogAndKeepTheName) {
  const std::vector<NameNodeContent> kept = {NameNodeContent{"10.8.8.8", 8, {}}};
  struct Case {
    const char* what;
    std::string connStr;
    std::string path;
    common::Error err;
    std::vector<std::string> lines;
  };
  const std::vector<Case> watched = {
      {"missing path",
       addr(),
       "/fetch/missing",
       zk::ErrNoNode,
       {"get children /fetch/missing instance fail:zk: node does not exist"}},
      {"empty path",
       addr(),
       "",
       zk::ErrInvalidPath,
       {"get children  instance fail:zk: invalid path"}},
      {"relative path",
       addr(),
       "fetch",
       zk::ErrInvalidPath,
       {"get children fetch instance fail:zk: invalid path"}},
      {"empty connect string",
       "",
       "/fetch",
       zookeeper::ErrInvalidServers,
       {"Connect zk server failed:invalid connect string",
        "get zk instance fail:invalid connect string"}},
      {"empty item",
       addr() + ",",
       "/fetch",
       zookeeper::ErrInvalidServers,
       {"Connect zk servers [" + addr() + " ] failed:invalid connect string",
        "get zk instance fail:invalid connect string"}},
  };
  // The name is reset before every case. A case that wrongly changed it therefore cannot leak into
  // the next case's check of ips("kept").
  for (const Case& c : watched) {
    SCOPED_TRACE(c.what);
    nameContainer().SetNameBatch("kept", {"/old/k"}, kept);
    LogCapture logs;
    EXPECT_EQ(nameContainer().FetchZkName(c.connStr, "kept", c.path), c.err);
    EXPECT_EQ(logs.Lines(log::kError), c.lines);
    EXPECT_EQ(ips("kept"), std::vector<std::string>{"10.8.8.8"});
  }

  // The list fetch reports an empty path as common::Error("Invalid Path"), not zk::ErrInvalidPath.
  // Its error lines carry its own prefix, and an empty connect string logs the connect string
  // itself.
  const std::vector<Case> unwatched = {
      {"missing path",
       addr(),
       "/fetch/missing",
       zk::ErrNoNode,
       {"[name_container][FetchZkName] get children /fetch/missing instance error=zk: node does "
        "not exist"}},
      {"empty path",
       addr(),
       "",
       common::Error("Invalid Path"),
       {"[name_container][FetchZkName] get children  instance error=Invalid Path"}},
      {"empty connect string",
       "",
       "/fetch",
       zookeeper::ErrInvalidServers,
       {"Connect zk server failed:invalid connect string",
        "[name_container][FetchZkName] get zk instance error, connStr= "}},
  };
  for (const Case& c : unwatched) {
    SCOPED_TRACE(c.what);
    nameContainer().SetNameBatch("kept", {"/old/k"}, kept);
    LogCapture logs;
    EXPECT_EQ(nameContainer().FetchZkListName(c.connStr, "kept", c.path), c.err);
    EXPECT_EQ(logs.Lines(log::kError), c.lines);
    EXPECT_EQ(ips("kept"), std::vector<std::string>{"10.8.8.8"});
  }
}

// The server is never started, so nothing answers at that address. The list fetch must fail with
// ErrConnect and log the connect failure followed by its own line.
TEST_F(FetchTest, TheUnwatchedFetchDoesNotWaitForAnUnreachableServer) {
  std::string closed = peers::ZooKeeperServer().address();  // nothing listens there
  LogCapture logs;
  EXPECT_EQ(nameContainer().FetchZkListName(closed, "unreached", "/fetch"), zookeeper::ErrConnect);
  EXPECT_EQ(logs.Lines(log::kError),
            (std::vector<std::string>{
                "Connect zk Servers [" + closed + "] failed:can not connect remote servers",
                "[name_container][FetchZkName] get zk instance error, connStr= " + closed}));
}

// The watched fetch re-reads the name when its children change. Each re-read sets a new watch, so
// several changes in a row are followed.
TEST_F(FetchTest, AWatchedPathFollowsItsChanges) {
  peers::ZkAdmin admin(addr());
  ASSERT_TRUE(admin.CreateAll("/fetch/watched").ok());
  ASSERT_TRUE(admin.Create("/fetch/watched/n1", Record("10.0.0.1", 9001)).ok());
  LogCapture logs;
  ASSERT_TRUE(nameContainer().FetchZkName(addr(), "watched", "/fetch/watched").ok());
  EXPECT_EQ(ips("watched"), std::vector<std::string>{"10.0.0.1"});

  // The delay is only printed, not asserted. The 60 s wait bounds how long the test can hang, not
  // how fast the watch must be.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(admin.Create("/fetch/watched/n2", Record("10.0.0.2", 9002)).ok());
  ASSERT_TRUE(WaitUntil([&] { return ips("watched").size() == 2; }, 60s));
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // Through the watch, not a refresh: normally well under a second.
  std::cout << "new child seen after " << took.count() << " ms\n";
  // Exactly one children-changed event after the first change shows one watch fired. The count of
  // two after the delete shows the watch was set again.
  EXPECT_EQ(logs.CountPrefix(log::kInfo, "cat watcher {Type:EventNodeChildrenChanged"), 1);

  // The re-fetch set a new watch: the next change is followed too.
  ASSERT_TRUE(admin.Delete("/fetch/watched/n1").ok());
  ASSERT_TRUE(WaitUntil([&] { return ips("watched") == std::vector<std::string>{"10.0.0.2"}; }));
  EXPECT_EQ(logs.CountPrefix(log::kInfo, "cat watcher {Type:EventNodeChildrenChanged"), 2);
}

// After the server goes down and comes back, the watcher reconnects and watches the path again.
// Changes made after the restart then reach the name.
TEST_F(FetchTest, TheWatchChainOutlivesAServerRestart) {
  peers::ZkAdmin admin(addr());
  ASSERT_TRUE(admin.CreateAll("/fetch/restart").ok());
  ASSERT_TRUE(admin.Create("/fetch/restart/n1", Record("10.0.0.1", 9001)).ok());
  ASSERT_TRUE(nameContainer().FetchZkName(addr(), "restart", "/fetch/restart").ok());
  // The capture starts after the first fetch, so only log lines from the restart sequence are
  // counted.
  LogCapture logs;

  // The lost client cancels the watch; the watcher then waits in reConnect
  // while the server is down.
  server().Stop();
  // Waits until the watch is reported cancelled and then a reconnect attempt has failed. This
  // ensures the watcher is retrying while the server is down before the server is started again.
  ASSERT_TRUE(WaitUntil([&] {
    return logs.CountPrefix(log::kInfo,
                            "cat watcher {Type:EventNotWatching State:StateDisconnected "
                            "Path:/fetch/restart Err:zk: zookeeper is closing") > 0;
  }));
  ASSERT_TRUE(WaitUntil([&] {
    return logs.CountPrefix(log::kError, "Connect zk Servers [" + addr() + "] failed:") > 0;
  }));
  // The child is created only after the restart. Only a watch set again after reconnecting can
  // report it.
  ASSERT_TRUE(server().Start().ok());
  ASSERT_TRUE(admin.Create("/fetch/restart/n2", Record("10.0.0.2", 9002)).ok());
  // The watcher watches again once it is back, so the new child comes
  // without any refresh.
  ASSERT_TRUE(WaitUntil([&] { return ips("restart").size() == 2; }, 180s));

  // A third change after recovery shows the chain keeps going after the restart, beyond a single
  // re-read.
  ASSERT_TRUE(admin.Create("/fetch/restart/n3", Record("10.0.0.3", 9003)).ok());
  ASSERT_TRUE(WaitUntil([&] { return ips("restart").size() == 3; }));
}

}  // namespace
}  // namespace quillon::nameservice
