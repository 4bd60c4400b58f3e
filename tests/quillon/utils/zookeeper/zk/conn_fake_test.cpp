// The client against a scripted peer on 127.0.0.1: what goes on the wire,
// the ping and the silence limit, the handshake's failures, the rotation,
// Close, broken replies and the watch table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/random.h"
#include "peers/zookeeper/fake_peer.h"
#include "peers/zookeeper/loopback.h"
#include "quillon/utils/zookeeper/zk/conn.h"
#include "quillon/utils/zookeeper/zk/jute.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/test_util.h"

namespace quillon::zk {
namespace {

using namespace std::chrono_literals;
using namespace quillon::zk::fixture;
using peers::FakeZkPeer;
using peers::PeerConn;
using SteadyClock = std::chrono::steady_clock;

// Four bytes, most significant first.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  PutUint32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// High 32 bits first, then low.
std::string be64(uint64_t v) {
  return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// Encodes into a 64 KiB buffer and trims to the bytes written; the encoder's error is not checked.
std::string encode(const Record& r) {
  std::string out(1 << 16, '\0');
  Encoder enc(reinterpret_cast<uint8_t*>(out.data()), out.size());
  r.Encode(enc);
  out.resize(enc.size());
  return out;
}

// The decoder's error is dropped; fields it could not read keep their defaults.
template <class R>
R decodeAs(const std::string& body) {
  R r;
  Decoder dec(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  r.Decode(dec);
  return r;
}

int64_t msSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

// A children reply whose Stat count matches the names.
getChildren2Response children(std::vector<std::string> names) {
  getChildren2Response r;
  r.Children = std::move(names);
  r.Stat.NumChildren = static_cast<int32_t>(r.Children.size());
  return r;
}

// Answers every children request with no children.
void answerChildren(PeerConn& c, PeerConn::Request& req) {
  auto r = children({});
  // Zxid 1 and error code 0.
  c.SendReply(req.hdr.Xid, 1, 0, &r);
}

class FakePeerTest : public ::testing::Test {
 protected:
  // RandInt(n) = n - 1 leaves the shuffles in place: servers are dialled in
  // the order listed.
  void SetUp() override {
    // With the identity shuffle, servers are dialled in list order and the expected sequences
    // below are fixed.
    common::SetRandIntForTest([](int64_t n) { return n - 1; });
  }
  void TearDown() override { common::SetRandIntForTest(nullptr); }
};

TEST_F(FakePeerTest, FirstPacketAndChildrenRequestAreByteExact) {
  Chan<std::string> seen(8);
  FakeZkPeer peer([&](PeerConn& c, int) {
    // The 4-byte length prefix and the 44-byte connect request.
    auto first = c.Read(48);
    if (!first) return;
    seen.TrySend(*first);
    // Grants 30 s and session 0x1234.
    c.SendConnectResponse(30000, 0x1234);
    auto req = c.ReadRequest();
    if (!req) return;
    seen.TrySend(req->raw);
    auto r = children({"zeta", "alpha", "mid"});
    // The names go out unsorted, and the client must keep that order.
    c.SendReply(req->hdr.Xid, 7, 0, &r);
    c.ServeUntilClose();
  });
  // 4 s requested; the handshake check below expects 4000 ms on the wire.
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok()) << err.message();

  auto res = conn->Children("/abc");
  ASSERT_TRUE(res.err.ok()) << res.err.message();
  // The order the peer sent, not sorted.
  EXPECT_EQ(res.children, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(res.stat.NumChildren, 3);
  EXPECT_EQ(conn->SessionID(), 0x1234);

  auto first = seen.RecvFor(10s);
  ASSERT_TRUE(first);
  // Length 44; protocol 0, last zxid 0, time-out 4000 ms, session 0, and a
  // password of 16 zero bytes.
  EXPECT_EQ(*first,
            be32(44) + be32(0) + be64(0) + be32(4000) + be64(0) + be32(16) + std::string(16, '\0'));
  auto req = seen.RecvFor(10s);
  ASSERT_TRUE(req);
  // Length 17 (xid 4, opcode 4, path length 4, path 4, watch 1), xid 1 as the first request,
  // opcode 12, then the watch byte 0: 21 bytes with the prefix.
  EXPECT_EQ(*req, be32(17) + be32(1) + be32(12) + be32(4) + "/abc" + std::string(1, '\0'));
  EXPECT_EQ(req->size(), 21u);

  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, PingsGoOutAtAThirdOfTheGrantedTimeout) {
  Chan<int64_t> pings(64);
  Chan<std::string> raw(64);
  FakeZkPeer peer([&](PeerConn& c, int) {
    // Grants a 1.5 s session time-out and session 9.
    if (!c.Handshake(1500, 9)) return;
    auto t0 = SteadyClock::now();
    for (int i = 0; i < 8; ++i) {
      // Each ping must arrive within 10 s.
      auto p = c.ReadPacket(10s);
      if (!p) return;
      pings.TrySend(msSince(t0));
      // The length prefix is put back so the whole packet is compared.
      raw.TrySend(be32(static_cast<uint32_t>(p->size())) + *p);
      c.SendReply(pingXid, 0, 0);
    }
    c.ServeUntilClose();
  });
  // Asked 30 s (pings every 10 s); the peer grants 1.5 s (every 500 ms).
  auto [conn, events, err] = Connect({peer.address()}, 30s);
  ASSERT_TRUE(err.ok());
  std::vector<int64_t> at;
  for (int i = 0; i < 8; ++i) {
    auto t = pings.RecvFor(30s);
    ASSERT_TRUE(t) << "ping " << i;
    at.push_back(*t);
    auto p = raw.RecvFor(1s);
    ASSERT_TRUE(p);
    // A ping is length 8, xid 0xfffffffe (-2) and opcode 11, with no body.
    EXPECT_EQ(*p, be32(8) + be32(0xfffffffe) + be32(11));
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  // The median of seven gaps, so one late or early ping does not fail the test.
  int64_t median = gaps[gaps.size() / 2];
  // A third of 1.5 s is 500 ms; the bounds leave room for scheduling delays.
  EXPECT_GE(median, 350);
  EXPECT_LE(median, 1000);
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, SilentPeerIsDroppedAndTheSentRequestFails) {
  // Collects the client's log output so its lines can be checked.
  StderrCapture cap;
  Chan<int64_t> box(4);
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(1500, 9)) return;
    auto t0 = SteadyClock::now();
    // Pings and the request are read but never answered.
    bool eof = c.WaitEof(30s);
    // -1 if the peer's own 30 s wait ended first.
    box.TrySend(eof ? msSince(t0) : -1);
  });
  auto [conn, events, err] = Connect({peer.address()}, 30s);
  ASSERT_TRUE(err.ok());
  // Blocks until the connection is dropped.
  auto res = conn->Children("/never");
  EXPECT_EQ(res.err, ErrConnectionClosed);
  EXPECT_EQ(res.err.message(), "zk: connection closed");
  auto ms = box.RecvFor(40s);
  ASSERT_TRUE(ms);
  // Two thirds of 1.5 s without a byte from the peer.
  EXPECT_GE(*ms, 800);
  EXPECT_LT(*ms, 20000);
  // The drop is logged as a read time-out on the connection.
  EXPECT_TRUE(cap.WaitFor("recv loop terminated: err=failed to read from connection: "));
  EXPECT_TRUE(cap.WaitFor("i/o timeout"));

  // A single server: the pass after the loss dials nothing; the client ends,
  // and a dead client answers at once.
  EXPECT_TRUE(WaitClosed(*events));
  // One listed server, so it is dialled only once.
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_EQ(conn->State(), StateDisconnected);
  // Once the client has ended, requests fail at once with ErrClosing.
  EXPECT_EQ(conn->Children("/late").err, ErrClosing);
  EXPECT_EQ(conn->Get("/late").err, ErrClosing);
  auto t0 = SteadyClock::now();
  conn->Close();
  // Close on an ended client returns in under 900 ms, less than its 1 s close wait.
  EXPECT_LT(msSince(t0), 900);
}

TEST_F(FakePeerTest, ExpiredHandshakesAskForANewSessionAndLeakNoDescriptors) {
  StderrCapture cap;
  Chan<int64_t> offered(64);
  FakeZkPeer peer([&](PeerConn& c, int index) {
    auto req = c.ReadConnectRequest();
    if (!req) return;
    // Records the session id each handshake offers.
    offered.TrySend(req->SessionID);
    // The first connection gets a session and loses it at once; every later
    // one is closed before the handshake is answered.
    if (index == 0) c.SendConnectResponse(30000, 77);
  });
  // The same address 23 times; each entry counts as a server of its own in the rotation.
  const int servers = 23;
  std::vector<std::string> list(servers, peer.address());
  // Counted before the client starts, so descriptors left open by the failed dials would show.
  int before = OpenFds();
  auto [conn, events, err] = Connect(list, 4s);
  ASSERT_TRUE(err.ok());
  // Up to 120 s for the client to go through all 23 servers and end.
  ASSERT_TRUE(WaitClosed(*events, 120s));
  EXPECT_EQ(peer.accepted(), servers);

  std::vector<int64_t> ids;
  while (auto id = offered.TryRecv()) ids.push_back(*id);
  // One handshake per accepted connection.
  ASSERT_EQ(ids.size(), static_cast<size_t>(servers));
  EXPECT_EQ(ids[0], 0);
  // After losing session 77 the next dial offers it again; once that handshake is closed
  // unanswered, which is logged as an expiry 22 times, later dials ask for a new session (id 0).
  EXPECT_EQ(ids[1], 77);  // the session is offered again
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(ids[i], 0) << i;
  EXPECT_EQ(cap.Count("authentication failed: zk: session has been expired by the server"),
            servers - 1);
  // Every descriptor of the failed dials is released within 10 s.
  EXPECT_TRUE(WaitUntil([&] { return OpenFds() <= before; }, 10s))
      << OpenFds() << " descriptors, " << before << " before";
}

TEST_F(FakePeerTest, LostSessionTriesEachOtherServerOnceThenGivesUp) {
  Chan<std::string> dials(32);
  // Builds a peer that records name:session id (-1 if no request arrived) and closes without
  // answering.
  auto unanswered = [&dials](std::string name) {
    return [&dials, name](PeerConn& c, int) {
      auto r = c.ReadConnectRequest();
      dials.TrySend(name + ":" + std::to_string(r ? r->SessionID : -1));
    };
  };
  FakeZkPeer c(unanswered("c"));
  FakeZkPeer b(unanswered("b"));
  // Grants session 5 and closes right after, so the session is lost.
  FakeZkPeer a([&](PeerConn& conn, int) {
    auto r = conn.ReadConnectRequest();
    dials.TrySend("a:" + std::to_string(r ? r->SessionID : -1));
    conn.SendConnectResponse(30000, 5);
  });
  // Rotation order c, a, b: a new client meets c first, gets its session on
  // a and loses it; then b and c once each (wrapping round), not a again.
  auto [conn, events, err] = Connect({c.address(), a.address(), b.address()}, 4s);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(WaitClosed(*events, 60s));
  std::vector<std::string> seen;
  while (auto d = dials.TryRecv()) seen.push_back(*d);
  // c is dialled again while wrapping round, and the pass ends at a without dialling it a second
  // time.
  EXPECT_EQ(seen, (std::vector<std::string>{"c:0", "a:0", "b:5", "c:0"}));
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 1);
  EXPECT_EQ(c.accepted(), 2);
}

TEST_F(FakePeerTest, RefusedServersEndThePassAndQueuedRequestsFail) {
  // A loopback port with no listener, so every dial is refused.
  int refused = peers::FreeLoopbackPort();
  auto [conn, events, err] = Connect({peers::LoopbackAddress(refused)}, 4s);
  ASSERT_TRUE(err.ok());
  // The pass: a failed dial, then the step that ends the pass and its 1 s
  // wait. A request queued in that wait is failed when the client ends.
  int connecting = 0;
  // Two StateConnecting events: the first dial, and the step that ends the pass.
  while (connecting < 2) {
    auto ev = events->RecvFor(30s);
    ASSERT_TRUE(ev);
    if (ev->State == StateConnecting) ++connecting;
  }
  auto res = conn->Children("/queued");
  // Either error is accepted, depending on whether the request was queued before or after the pass
  // ended.
  EXPECT_TRUE(res.err == ErrClosing || res.err == ErrNoServer) << res.err.message();
  EXPECT_TRUE(WaitClosed(*events));
  // After the client has ended, requests fail at once.
  EXPECT_EQ(conn->Children("/after").err, ErrClosing);
}

TEST_F(FakePeerTest, CloseEndsTheSessionAndFailsWaitingRequests) {
  Chan<std::string> seen(8);
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 3)) return;
    auto get = c.ReadRequest();  // never answered
    if (!get) return;
    seen.TrySend("get");
    auto close = c.ReadRequest();
    if (!close) return;
    // A close request is length 8, the xid and opcode 0xfffffff5 (-11), with no body.
    seen.TrySend(close->raw == be32(8) + be32(close->hdr.Xid) + be32(0xfffffff5) ? "close"
                                                                                 : "other");
    // Answering the close lets the client finish it without waiting.
    c.SendReply(close->hdr.Xid, 0, 0);
    c.WaitEof(10s);
  });
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok());
  common::Error waited;
  // The thread holds its own copy of conn and blocks in Get until Close fails it.
  std::thread waiter([&, c = conn] { waited = c->Get("/slow").err; });
  // The peer has the Get before Close runs, so the request is pending when the session ends.
  ASSERT_EQ(seen.RecvFor(20s), std::optional<std::string>("get"));
  conn->Close();
  EXPECT_EQ(seen.RecvFor(20s), std::optional<std::string>("close"));
  waiter.join();
  // A request still waiting when Close runs fails with ErrClosing.
  EXPECT_EQ(waited, ErrClosing);
  EXPECT_EQ(waited.message(), "zk: zookeeper is closing");
  EXPECT_TRUE(WaitClosed(*events));
  EXPECT_EQ(conn->State(), StateDisconnected);
}

TEST_F(FakePeerTest, CloseDoesNotWaitForAPeerThatNeverAnswers) {
  Chan<int> letGo(1);
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 3)) return;
    c.ReadRequest();  // the close request, left unanswered
    letGo.RecvFor(60s);
  });
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok());
  // Waits for a session so that Close sends a close request.
  ASSERT_TRUE(WaitForState(*events, StateHasSession));
  conn->Close();  // returns after its 1 s although the peer holds on
  // Lets the peer's handler finish.
  letGo.TrySend(1);
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, ConnectRepliesOf36And37BytesAreAccepted) {
  for (bool readOnlyFlag : {false, true}) {
    FakeZkPeer peer([&](PeerConn& c, int) {
      if (!c.ReadConnectRequest()) return;
      // When readOnlyFlag is true, a trailing flag byte makes the reply 37 bytes instead of 36.
      c.SendConnectResponse(6000, 11, std::string(16, 'k'), readOnlyFlag);
      c.ServeUntilClose();
    });
    auto [conn, events, err] = Connect({peer.address()}, 4s);
    ASSERT_TRUE(err.ok());
    EXPECT_TRUE(WaitForState(*events, StateHasSession)) << readOnlyFlag;
    EXPECT_EQ(conn->SessionID(), 11);
    conn->Close();
    EXPECT_TRUE(WaitClosed(*events));
  }
}

TEST_F(FakePeerTest, AStalledHalfReplyIsGivenUpAtTheHandshakeDeadline) {
  StderrCapture cap;
  Chan<int64_t> box(2);
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.ReadConnectRequest()) return;
    connectResponse r;
    // 300 ms is echoed as the granted time-out.
    r.TimeOut = 300;
    r.SessionID = 8;
    r.Passwd = std::string(16, 'p');
    std::string body = encode(r);
    // The length prefix announces the whole body but only its first 10 bytes follow.
    c.Write(be32(static_cast<uint32_t>(body.size())) + body.substr(0, 10));
    auto t0 = SteadyClock::now();
    bool eof = c.WaitEof(90s);
    box.TrySend(eof ? msSince(t0) : -1);
  });
  // Asked 300 ms: the handshake deadline is ten receive time-outs, 2 s.
  auto [conn, events, err] = Connect({peer.address()}, 300ms);
  ASSERT_TRUE(err.ok());
  auto ms = box.RecvFor(120s);
  ASSERT_TRUE(ms);
  // 1500 leaves slack below the 2 s deadline.
  EXPECT_GE(*ms, 1500);
  EXPECT_TRUE(WaitClosed(*events));
  // No session id is taken from a reply that was never completed.
  EXPECT_EQ(conn->SessionID(), 0);
  // The timed-out read is logged with the peer's address.
  EXPECT_TRUE(cap.WaitFor("authentication failed: read tcp " + peer.address() + ": i/o timeout"))
      << cap.Text();
}

TEST_F(FakePeerTest, OutOfRangePacketLengthsEndTheConnection) {
  struct Case {
    uint32_t length;
    const char* logged;
  };
  // 1 GiB and 2^31 - 16 are too large, 0xfffffff0 is read as -16, and 8 is shorter than the
  // 16-byte reply header (xid 4, zxid 8, error 4).
  const std::vector<Case> cases = {
      {0x40000000u, "recv loop terminated: err=zk: packet length 1073741824 out of range"},
      {0x7ffffff0u, "recv loop terminated: err=zk: packet length 2147483632 out of range"},
      {0xfffffff0u, "recv loop terminated: err=zk: packet length -16 out of range"},
      {8u, "recv loop terminated: err=zk: packet length 8 is shorter than a reply header"},
  };
  for (const Case& tc : cases) {
    StderrCapture cap;
    Chan<bool> box(2);
    FakeZkPeer peer([&](PeerConn& c, int) {
      if (!c.Handshake(30000, 1)) return;
      auto req = c.ReadRequest();
      if (!req) return;
      // The bad length is followed by 16 filler bytes.
      c.Write(be32(tc.length) + std::string(16, 'x'));
      box.TrySend(c.WaitEof(30s));
    });
    // The peak resident size is checked against this, so the client must not allocate the
    // announced length.
    long before = MaxRssKb();
    auto [conn, events, err] = Connect({peer.address()}, 4s);
    ASSERT_TRUE(err.ok());
    // The request waiting on the broken connection fails with ErrConnectionClosed.
    EXPECT_EQ(conn->Children("/x").err, ErrConnectionClosed) << tc.length;
    EXPECT_EQ(box.RecvFor(40s), std::optional<bool>(true)) << tc.length;
    EXPECT_TRUE(WaitClosed(*events));
    // Less than 48 MiB of growth.
    EXPECT_LT(MaxRssKb() - before, 48 * 1024) << tc.length;
    EXPECT_TRUE(cap.WaitFor(tc.logged)) << cap.Text();
  }
}

TEST_F(FakePeerTest, ForgedCountFailsTheRequestAndKeepsTheConnection) {
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 1)) return;
    auto req = c.ReadRequest();
    if (!req) return;
    responseHeader h;
    h.Xid = req->hdr.Xid;
    h.Zxid = 3;
    // Two thousand million children announced, four bytes sent.
    c.WritePacket(encode(h) + be32(0x7fffffff) + "abcd");
    // Every later request gets a normal one-name reply.
    c.ServeUntilClose([&](PeerConn::Request& r) {
      auto ok = children({"ok"});
      c.SendReply(r.hdr.Xid, 4, 0, &ok);
    });
  });
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok());
  long before = MaxRssKb();
  auto bad = conn->Children("/forged");
  // The decode error goes back to the caller of that one request.
  EXPECT_EQ(bad.err, ErrShortBuffer);
  EXPECT_EQ(bad.err.message(), "zk: buffer too small");
  EXPECT_LT(MaxRssKb() - before, 48 * 1024);
  auto good = conn->Children("/next");
  ASSERT_TRUE(good.err.ok()) << good.err.message();
  EXPECT_EQ(good.children, std::vector<std::string>{"ok"});
  // The same connection serves the next request; no reconnect happened.
  EXPECT_EQ(peer.accepted(), 1);
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, APeerThatResetsDuringAWriteAnswersEveryRequestOnce) {
  Chan<int64_t> offered(4);
  FakeZkPeer a([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 21)) return;
    // Take the start of the first request, let the client's writes fill the
    // socket, then reset the connection under the blocked write.
    c.Read(100);
    std::this_thread::sleep_for(500ms);
    // Resets the connection while the client is still writing.
    c.Abort();
  });
  FakeZkPeer b([&](PeerConn& c, int) {
    auto r = c.ReadConnectRequest();
    if (!r) return;
    offered.TrySend(r->SessionID);
    c.SendConnectResponse(30000, 21);
    // Answers every children request, up to 60 s.
    c.ServeUntilClose([&](PeerConn::Request& req) { answerChildren(c, req); }, 60s);
  });
  // a is dialled first, b is where the session continues.
  auto [conn, events, err] = Connect({a.address(), b.address()}, 4s);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(WaitForState(*events, StateHasSession));

  // A 1,400,001-byte path, so each request is large enough to fill the socket and block the
  // client's write.
  const std::string big = "/" + std::string(1400000, 'x');
  constexpr int kCallers = 8;
  std::vector<common::Error> results(kCallers);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // Eight requests in flight at once, so some are queued behind the blocked write.
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i, c = conn] {
      results[i] = c->Children(big).err;
      answered.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  // Every caller got exactly one answer.
  EXPECT_EQ(answered.load(), kCallers);
  int writeErrors = 0;
  for (const common::Error& e : results) {
    // rfind at position 0 is a prefix test for the write error naming a's address.
    if (e.message().rfind("write tcp " + a.address() + ": ", 0) == 0) {
      ++writeErrors;
    } else {
      // The others either succeeded on b or failed with ErrConnectionClosed.
      EXPECT_TRUE(e.ok() || e == ErrConnectionClosed) << e.message();
    }
  }
  // At least the request under the reset write sees the write error.
  EXPECT_GE(writeErrors, 1);
  // The session goes on at the next server.
  EXPECT_EQ(offered.RecvFor(30s), std::optional<int64_t>(21));
  // Requests work again after the move to b.
  EXPECT_TRUE(conn->Children("/after").err.ok());
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, NotificationsReleaseTheWatchesOfTheirKinds) {
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 1)) return;
    // Answers the next n requests with one child each, zxids 10 + i; false if the connection ended
    // first.
    auto reply = [&](int n) {
      for (int i = 0; i < n; ++i) {
        auto req = c.ReadRequest();
        if (!req) return false;
        auto r = children({"x"});
        c.SendReply(req->hdr.Xid, 10 + i, 0, &r);
      }
      return true;
    };
    if (!reply(2)) return;  // ChildrenW /p twice
    c.SendWatchEvent(EventNodeChildrenChanged, 3, "/p");
    if (!reply(1)) return;                        // ChildrenW /q
    c.SendWatchEvent(EventNodeCreated, 3, "/q");  // releases exist watches only
    // Releases the child watch on /q, so that watch sees data change rather than creation.
    c.SendWatchEvent(EventNodeDataChanged, 3, "/q");
    if (!reply(1)) return;  // ChildrenW /r
    c.SendWatchEvent(EventNodeDeleted, 3, "/r");
    // ChildrenW on a missing node: an error and no watch.
    auto missing = c.ReadRequest();
    if (!missing) return;
    // -101 maps to ErrNoNode.
    c.SendReply(missing->hdr.Xid, 20, -101);
    c.ServeUntilClose();
  });
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok());

  auto w1 = conn->ChildrenW("/p");
  auto w2 = conn->ChildrenW("/p");
  ASSERT_TRUE(w1.err.ok());
  ASSERT_TRUE(w2.err.ok());
  ASSERT_TRUE(w1.watch && w2.watch);
  // Two watches on one path are separate channels, and each gets the single event.
  EXPECT_NE(w1.watch, w2.watch);
  for (auto* w : {&w1, &w2}) {
    auto ev = w->watch->RecvFor(20s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, EventNodeChildrenChanged);
    EXPECT_EQ(ev->Path, "/p");
    EXPECT_EQ(static_cast<int>(ev->State), 3);
    EXPECT_TRUE(ev->Err.ok());
    EXPECT_FALSE(w->watch->Recv());  // one-shot: closed after its event
  }

  auto wq = conn->ChildrenW("/q");
  ASSERT_TRUE(wq.err.ok());
  auto evq = wq.watch->RecvFor(20s);
  ASSERT_TRUE(evq);
  // The creation event before it released nothing of the child kind.
  EXPECT_EQ(evq->Type, EventNodeDataChanged);

  auto wr = conn->ChildrenW("/r");
  ASSERT_TRUE(wr.err.ok());
  auto evr = wr.watch->RecvFor(20s);
  ASSERT_TRUE(evr);
  EXPECT_EQ(evr->Type, EventNodeDeleted);

  auto missing = conn->ChildrenW("/missing");
  EXPECT_EQ(missing.err, ErrNoNode);
  EXPECT_EQ(missing.err.message(), "zk: node does not exist");
  // A failed call leaves no watch.
  EXPECT_FALSE(missing.watch);

  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, WatchesAreSetAgainWhenTheSessionContinuesElsewhere) {
  Chan<setWatchesRequest> batches(4);
  Chan<connectRequest> handshakes(4);
  FakeZkPeer a([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 55)) return;
    // Four requests in the client's order: /w1, /w2, /missing, /plain, answered with zxids 0x10 to
    // 0x13.
    for (int i = 0; i < 4; ++i) {
      auto req = c.ReadRequest();
      if (!req) return;
      auto path = decodeAs<getChildren2Request>(req->body).Path;
      if (path == "/missing") {
        c.SendReply(req->hdr.Xid, 0x10 + i, -101);
      } else {
        auto r = children({});
        c.SendReply(req->hdr.Xid, 0x10 + i, 0, &r);
      }
    }
    // Lose the connection with the watches in place.
  });
  FakeZkPeer b([&](PeerConn& c, int) {
    auto hs = c.ReadConnectRequest();
    if (!hs) return;
    handshakes.TrySend(*hs);
    c.SendConnectResponse(30000, 55);
    auto req = c.ReadRequest();
    // The first request after a continued session must be the SetWatches batch.
    if (!req || req->hdr.Opcode != opSetWatches) return;
    batches.TrySend(decodeAs<setWatchesRequest>(req->body));
    c.SendReply(req->hdr.Xid, 0x20, 0);
    // Fires the re-set watch on /w1 after answering the batch.
    c.SendWatchEvent(EventNodeChildrenChanged, 3, "/w1");
    c.ServeUntilClose();
  });
  auto [conn, events, err] = Connect({a.address(), b.address()}, 4s);
  ASSERT_TRUE(err.ok());
  auto w1 = conn->ChildrenW("/w1");
  auto w2 = conn->ChildrenW("/w2");
  EXPECT_EQ(conn->ChildrenW("/missing").err, ErrNoNode);
  // A call without a watch adds nothing to re-set.
  EXPECT_TRUE(conn->Children("/plain").err.ok());  // sets no watch
  ASSERT_TRUE(w1.watch && w2.watch);

  auto hs = handshakes.RecvFor(30s);
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->SessionID, 55);
  // 0x13, the zxid of the /plain reply, the last one the client saw.
  EXPECT_EQ(hs->LastZxidSeen, 0x13);
  // The handshake must offer sixteen 'p' bytes as the password.
  EXPECT_EQ(hs->Passwd, std::string(16, 'p'));
  auto batch = batches.RecvFor(30s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->RelativeZxid, 0x13);
  // Only the two calls that set watches are sent again, in the order they were made; /missing
  // failed and set none.
  EXPECT_EQ(batch->ChildWatches, (std::vector<std::string>{"/w1", "/w2"}));
  EXPECT_TRUE(batch->DataWatches.empty());
  EXPECT_TRUE(batch->ExistWatches.empty());

  auto ev = w1.watch->RecvFor(20s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, EventNodeChildrenChanged);
  EXPECT_EQ(conn->SessionID(), 55);

  // Closing cancels what is left.
  conn->Close();
  // Watches still open when Close runs get one last event.
  auto gone = w2.watch->RecvFor(20s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Type, EventNotWatching);
  EXPECT_EQ(gone->State, StateDisconnected);
  EXPECT_EQ(gone->Path, "/w2");
  // The final event carries EventNotWatching, the /w2 path, StateDisconnected and ErrClosing.
  EXPECT_EQ(gone->Err, ErrClosing);
  EXPECT_TRUE(WaitClosed(*events));
}

TEST_F(FakePeerTest, RepliesAreDecodedOrMappedToTheirErrors) {
  StderrCapture cap;
  FakeZkPeer peer([&](PeerConn& c, int) {
    if (!c.Handshake(30000, 1)) return;
    c.ServeUntilClose([&](PeerConn::Request& req) {
      auto path = decodeAs<getDataRequest>(req.body).Path;
      if (path == "/none") {
        // -101, node does not exist.
        c.SendReply(req.hdr.Xid, 5, -101);
      } else if (path == "/odd") {
        // -7 is not in the error table.
        c.SendReply(req.hdr.Xid, 5, -7);
      } else if (path == "/empty") {
        responseHeader h;
        h.Xid = req.hdr.Xid;
        h.Zxid = 5;
        // Data length -1 then a zeroed Stat.
        c.WritePacket(encode(h) + be32(0xffffffff) + encode(Stat{}));
      } else if (path == "/stray") {
        // A reply nobody waits for and a reserved id, then the real reply.
        c.SendReply(999, 5, 0);
        // A negative xid that is neither ping nor watcher event is logged and skipped; so is the
        // reply to 999 above.
        c.SendReply(-5, 5, 0);
        getDataResponse r;
        r.Data = "after";
        c.SendReply(req.hdr.Xid, 5, 0, &r);
      } else {
        getDataResponse r;
        // Binary data with a NUL, a 0x80 and a 0xff byte.
        r.Data = std::string("\x00\x80\xff", 3);
        r.Stat.DataLength = 3;
        c.SendReply(req.hdr.Xid, 5, 0, &r);
      }
    });
  });
  auto [conn, events, err] = Connect({peer.address()}, 4s);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(conn->Get("/none").err, ErrNoNode);
  // Unknown codes keep their number in the message.
  EXPECT_EQ(conn->Get("/odd").err.message(), "unknown error: -7");
  auto empty = conn->Get("/empty");
  EXPECT_TRUE(empty.err.ok());
  EXPECT_EQ(empty.data, "");
  auto bin = conn->Get("/bin");
  EXPECT_TRUE(bin.err.ok());
  EXPECT_EQ(bin.data, std::string("\x00\x80\xff", 3));
  EXPECT_EQ(bin.stat.DataLength, 3);
  auto stray = conn->Get("/stray");
  EXPECT_TRUE(stray.err.ok());
  EXPECT_EQ(stray.data, "after");
  // Each stray reply is logged exactly once.
  EXPECT_EQ(cap.Count("Response for unknown request with xid 999"), 1);
  EXPECT_EQ(cap.Count("Xid < 0 (-5) but not ping or watcher event"), 1);
  // A request too large for the send buffer fails alone; the connection
  // goes on.
  EXPECT_EQ(conn->Get("/" + std::string(bufferSize, 'x')).err, ErrShortBuffer);
  // The request after the refused one still works.
  EXPECT_TRUE(conn->Get("/bin").err.ok());
  // No reconnect happened.
  EXPECT_EQ(peer.accepted(), 1);
  // Invalid paths never reach the peer.
  EXPECT_EQ(conn->Get("/a/../b").err, ErrInvalidPath);
  EXPECT_EQ(conn->Children("").err, ErrInvalidPath);
  EXPECT_EQ(conn->ChildrenW("/a/").err, ErrInvalidPath);
  conn->Close();
  EXPECT_TRUE(WaitClosed(*events));
}

}  // namespace
}  // namespace quillon::zk
