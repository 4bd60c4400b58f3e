// The fetches against a scripted ZooKeeper peer, for what a real server does
// not do on cue: a connection lost while the records of the children are
// read, a child that vanishes between the two reads, and a connection lost
// under the watched children read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/zookeeper/fake_peer.h"
#include "quillon/utils/nameservice/name_container.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "quillon/utils/zookeeper/zk/errors.h"
#include "quillon/utils/zookeeper/zk/jute.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/types.h"
#include "testing/fresh_run.h"
#include "testing/log_capture.h"

namespace quillon::nameservice {
namespace {

using namespace std::chrono_literals;
using agenttest::LogCapture;
using nstest::Record;
using peers::FakeZkPeer;
using peers::PeerConn;

constexpr int32_t kErrNoNode = -101;

// The path of a children or data request.
std::string pathOf(const PeerConn::Request& req) {
  zk::Decoder dec(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size());
  return dec.String();
}

void sendChildren(PeerConn& c, const PeerConn::Request& req, std::vector<std::string> names) {
  zk::getChildren2Response r;
  r.Children = std::move(names);
  r.Stat.NumChildren = static_cast<int32_t>(r.Children.size());
  c.SendReply(req.hdr.Xid, 1, 0, &r);
}

void sendData(PeerConn& c, const PeerConn::Request& req, const std::string& data) {
  zk::getDataResponse r;
  r.Data = data;
  r.Stat.DataLength = static_cast<int32_t>(data.size());
  c.SendReply(req.hdr.Xid, 1, 0, &r);
}

// Answers the children of any path with `names` and every data request with
// a record, until the client closes or the peer ends.
void serve(PeerConn& c, const std::vector<std::string>& names) {
  c.ServeUntilClose(
      [&](PeerConn::Request& req) {
        if (req.hdr.Opcode == zk::opGetChildren2) sendChildren(c, req, names);
        if (req.hdr.Opcode == zk::opGetData) sendData(c, req, Record("10.0.0.1", 8080));
      },
      10min);
}

std::vector<std::string> ips(const std::string& shortName) {
  auto all = GetAllInstance(shortName);
  std::vector<std::string> out;
  if (all.ok()) {
    for (const auto& n : *all) out.push_back(n.GetIp());
  }
  return out;
}

const std::vector<NameNodeContent> kOld = {NameNodeContent{"10.9.9.9", 9, {}}};

TEST(FetchFakePeerTest, AConnectionLostWhileRecordsAreReadKeepsTheName) {
  // Every connection lists two children and breaks off at the first record.
  FakeZkPeer peer([](PeerConn& c, int) {
    if (!c.Handshake(4000, 0x77)) return;
    auto list = c.ReadRequest();
    if (!list || list->hdr.Opcode != zk::opGetChildren2) return;
    sendChildren(c, *list, {"a", "b"});
    auto data = c.ReadRequest();
    if (!data) return;
    c.Abort();
  });

  // The watched fetch of this case starts a watcher that outlives its test:
  // it is the last test of this file.
  nameContainer().SetNameBatch("lost", {"/old"}, kOld);
  {
    LogCapture logs;
    EXPECT_EQ(nameContainer().FetchZkListName(peer.address(), "lost", "/svc"),
              zk::ErrConnectionClosed);
    EXPECT_EQ(logs.Lines(log::kError),
              std::vector<std::string>{"[name_container][FetchZkName] get child data error, "
                                       "fullNode=/svc/a, err=zk: connection closed"});
    EXPECT_EQ(ips("lost"), std::vector<std::string>{"10.9.9.9"});
  }
  EXPECT_EQ(peer.accepted(), 1);
}

TEST(FetchFakePeerTest, AChildThatVanishedIsSkipped) {
  FakeZkPeer peer([](PeerConn& c, int) {
    if (!c.Handshake(4000, 0x78)) return;
    c.ServeUntilClose(
        [&](PeerConn::Request& req) {
          if (req.hdr.Opcode == zk::opGetChildren2) return sendChildren(c, req, {"gone", "here"});
          if (pathOf(req) == "/svc/gone") return (void)c.SendReply(req.hdr.Xid, 1, kErrNoNode);
          sendData(c, req, Record("10.0.0.2", 8002));
        },
        10min);
  });
  LogCapture logs;
  ASSERT_TRUE(nameContainer().FetchZkListName(peer.address(), "vanished", "/svc").ok());
  EXPECT_EQ(logs.Lines(log::kError),
            std::vector<std::string>{"[name_container][FetchZkName] get child data error, "
                                     "fullNode=/svc/gone, err=zk: node does not exist"});
  EXPECT_EQ(ips("vanished"), std::vector<std::string>{"10.0.0.2"});
}

// In a fresh run, since the watcher it starts lives on until the process ends
// and would log into the next test's capture; one left by an earlier test
// would log into this one's.
TEST(FetchFakePeerTest, AConnectionLostUnderTheWatchedReadIsReadAgainOnANewOne) {
  agenttest::ExpectPassesInFreshRun([] {
    FakeZkPeer peer([](PeerConn& c, int index) {
      if (!c.Handshake(4000, 0x80 + index)) return;
      if (index == 0) {
        auto list = c.ReadRequest();
        if (list) c.Abort();
        return;
      }
      serve(c, {"a"});
    });
    nameContainer().SetNameBatch("again", {"/old"}, kOld);
    LogCapture logs;
    ASSERT_TRUE(nameContainer().FetchZkName(peer.address(), "again", "/svc").ok());
    EXPECT_EQ(logs.Lines(log::kError),
              std::vector<std::string>{"get children /svc instance fail:zk: connection closed"});
    EXPECT_EQ(ips("again"), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(peer.accepted(), 2);
  });
}

// Leaves a watcher behind as well: in a fresh run too.
TEST(FetchFakePeerTest, AConnectionLostUnderTheRecordReadsKeepsTheWatchChain) {
  agenttest::ExpectPassesInFreshRun([] {
    FakeZkPeer peer([](PeerConn& c, int index) {
      if (!c.Handshake(4000, 0x90)) return;
      if (index == 0) {
        auto list = c.ReadRequest();
        if (!list || list->hdr.Opcode != zk::opGetChildren2) return;
        sendChildren(c, *list, {"a"});
        if (c.ReadRequest()) c.Abort();  // lost under the first record read
        return;
      }
      // Back on the same session: a child was added meanwhile, and the watch
      // set before the loss fires.
      if (index == 1) c.SendWatchEvent(zk::EventNodeChildrenChanged, 3 /* SyncConnected */, "/svc");
      c.ServeUntilClose(
          [&](PeerConn::Request& req) {
            if (req.hdr.Opcode == zk::opGetChildren2) return sendChildren(c, req, {"a", "b"});
            if (req.hdr.Opcode == zk::opGetData) {
              return sendData(c, req,
                              Record(pathOf(req) == "/svc/a" ? "10.0.0.1" : "10.0.0.2", 80));
            }
            c.SendReply(req.hdr.Xid, 1, 0);
          },
          10min);
    });
    nameContainer().SetNameBatch("chain", {"/old"}, kOld);
    EXPECT_EQ(nameContainer().FetchZkName(peer.address(), "chain", "/svc"),
              zk::ErrConnectionClosed);
    EXPECT_EQ(ips("chain"), std::vector<std::string>{"10.9.9.9"});
    // Seen long before the 300 s refresh would read the name again.
    (void)nstest::WaitUntil([&] { return ips("chain").size() == 2; });  // the match tells a miss
    EXPECT_EQ(ips("chain"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  });
}

}  // namespace
}  // namespace quillon::nameservice
