// The encoding, the path check, request ids, set-watches packing, the error
// table and the server list: everything of the client that needs no peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/random.h"
#include "quillon/utils/zookeeper/zk/conn.h"
#include "quillon/utils/zookeeper/zk/host_provider.h"
#include "quillon/utils/zookeeper/zk/jute.h"
#include "quillon/utils/zookeeper/zk/path.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/tcp.h"
#include "quillon/utils/zookeeper/zk/watches.h"

namespace quillon::zk {
namespace {

// Encodes into a zero-filled buffer of cap bytes and trims it to the bytes written; an encoder
// error fails the test, so large records must pass a larger cap.
std::string encode(const Record& r, size_t cap = 4096) {
  std::string out(cap, '\0');
  Encoder enc(reinterpret_cast<uint8_t*>(out.data()), out.size());
  r.Encode(enc);
  EXPECT_TRUE(enc.error().ok()) << enc.error().message();
  out.resize(enc.size());
  return out;
}

// Returns the decoder's error; the record may be left partly filled.
template <class R>
common::Error decode(const std::string& bytes, R* r) {
  Decoder dec(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  r->Decode(dec);
  return dec.error();
}

// Each value 0 to 255 becomes one byte.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Jute, FieldFormsAreBigEndianWithoutPadding) {
  getChildren2Request req;
  req.Path = "/abc";
  req.Watch = true;
  // The path is a four-byte big-endian length (4) and its bytes, and the boolean is one byte; nine
  // bytes with no alignment padding.
  EXPECT_EQ(encode(req), bytes({0, 0, 0, 4, '/', 'a', 'b', 'c', 1}));

  connectRequest c;
  c.ProtocolVersion = 0;
  // Written after the four-byte protocol version as bytes 1 to 8, so 64-bit values are big-endian.
  c.LastZxidSeen = 0x0102030405060708;
  c.TimeOut = 4000;
  // -2 is written in two's complement: seven 0xff bytes and 0xfe.
  c.SessionID = -2;
  c.Passwd = std::string(16, '\0');
  // 4 (protocol) + 8 (zxid) + 4 (time-out 4000 = 0x0fa0) + 8 (session) + 4 (password length 16) +
  // 16 (password) = 44 bytes.
  std::string want =
      bytes({0,    0,    0,    0,    1,    2,    3,    4,    5,    6,    7, 8, 0, 0,
             0x0f, 0xa0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 16}) +
      std::string(16, '\0');
  EXPECT_EQ(encode(c), want);
  EXPECT_EQ(want.size(), 44u);
}

TEST(Jute, RecordsRoundTrip) {
  getChildren2Response r;
  // The non-ASCII name is carried as raw UTF-8 bytes, and the order of the names is kept.
  r.Children = {"b", "a", "ünï"};
  r.Stat.Czxid = 1;
  r.Stat.Mzxid = -2;
  r.Stat.Ctime = 3;
  r.Stat.Mtime = 4;
  r.Stat.Version = 5;
  r.Stat.Cversion = 6;
  r.Stat.Aversion = 7;
  r.Stat.EphemeralOwner = 8;
  r.Stat.DataLength = 9;
  r.Stat.NumChildren = 3;
  r.Stat.Pzxid = 11;
  getChildren2Response back;
  ASSERT_TRUE(decode(encode(r), &back).ok());
  EXPECT_EQ(back.Children, r.Children);
  // Stat is compared through its encoding.
  EXPECT_EQ(encode(back.Stat), encode(r.Stat));
  // Four 8-byte zxid and time fields (32), three 4-byte versions (12), the 8-byte owner, two
  // 4-byte counts (8) and the 8-byte pzxid: 68 bytes.
  EXPECT_EQ(encode(r.Stat).size(), 68u);

  setWatchesRequest s;
  s.RelativeZxid = 77;
  s.DataWatches = {"/d"};
  s.ChildWatches = {"/c1", "/c2"};
  setWatchesRequest sb;
  ASSERT_TRUE(decode(encode(s), &sb).ok());
  EXPECT_EQ(sb.RelativeZxid, 77);
  EXPECT_EQ(sb.DataWatches, s.DataWatches);
  // An empty list is written as count 0 and decodes back to an empty vector.
  EXPECT_TRUE(sb.ExistWatches.empty());
  EXPECT_EQ(sb.ChildWatches, s.ChildWatches);

  watcherEvent w;
  w.Type = 4;
  w.State = 3;
  w.Path = "/x";
  watcherEvent wb;
  ASSERT_TRUE(decode(encode(w), &wb).ok());
  EXPECT_EQ(wb.Type, 4);
  EXPECT_EQ(wb.State, 3);
  EXPECT_EQ(wb.Path, "/x");
}

TEST(Jute, BuffersBooleansAndTrailingBytes) {
  // An absent buffer (-1) reads as empty data.
  getDataResponse r;
  // A length of -1 followed by a zeroed Stat.
  ASSERT_TRUE(decode(bytes({0xff, 0xff, 0xff, 0xff}) + encode(Stat{}), &r).ok());
  EXPECT_EQ(r.Data, "");
  // Binary data keeps every byte.
  getDataResponse bin;
  bin.Data = std::string("\x00\x80\xff\x7f", 4);
  getDataResponse binBack;
  ASSERT_TRUE(decode(encode(bin), &binBack).ok());
  EXPECT_EQ(binBack.Data, bin.Data);
  // Any non-zero byte is true.
  getDataRequest q;
  // The path length 1 and "/", then a watch byte of 7.
  ASSERT_TRUE(decode(bytes({0, 0, 0, 1, '/', 7}), &q).ok());
  EXPECT_TRUE(q.Watch);
  // A connect reply with the read-only flag behind it (37 bytes) decodes.
  connectResponse c;
  c.TimeOut = 4000;
  c.SessionID = 42;
  c.Passwd = std::string(16, 'p');
  // The encoded reply is 36 bytes (4 protocol, 4 time-out, 8 session, 4 password length, 16
  // password); one trailing flag byte makes 37.
  std::string wire = encode(c) + std::string(1, '\0');
  ASSERT_EQ(wire.size(), 37u);
  connectResponse cb;
  ASSERT_TRUE(decode(wire, &cb).ok());
  EXPECT_EQ(cb.SessionID, 42);
  EXPECT_EQ(cb.TimeOut, 4000);
}

TEST(Jute, LengthsAndCountsPastTheEndAreRefused) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // Each wire is read as a children reply; the forged count claims 2^31 - 1 entries behind only
  // four bytes, and "missing stat" has a valid count 0 but no Stat after it.
  const std::vector<Case> cases = {
      {"string longer than packet", bytes({0, 0, 0, 9, 'a', 'b'})},
      {"negative string length", bytes({0xff, 0xff, 0xff, 0xfe})},
      {"forged vector count", bytes({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
      {"negative vector count", bytes({0xff, 0xff, 0xff, 0xff})},
      {"count fits, strings do not", bytes({0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 5})},
      {"truncated int", bytes({0, 0})},
      {"missing stat", bytes({0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    getChildren2Response r;
    // Every malformed input gives the same error, whether a length, a count or a fixed-size field
    // runs out.
    EXPECT_EQ(decode(c.wire, &r), ErrShortBuffer) << c.name;
    // No partial list is left behind on failure.
    EXPECT_TRUE(r.Children.empty()) << c.name;
  }
  // Encoding into a buffer that is too small.
  getChildren2Request big;
  big.Path = std::string(100, 'a');
  // The request needs 4 + 100 + 1 = 105 bytes.
  uint8_t buf[50];
  Encoder enc(buf, sizeof buf);
  big.Encode(enc);
  EXPECT_EQ(enc.error(), ErrShortBuffer);
}

// Paths must start with "/", end without one unless they are the root, have no empty, "." or ".."
// segment (dots inside a name are fine) and be valid UTF-8 without control characters or the
// refused code-point ranges.
TEST(ValidatePath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/", true},
      {"/abc", true},
      {"/a/b/c", true},
      {"/.../x", true},
      {"/a.b/c.d", true},
      {"/a/.b", true},
      {"/a/b..", true},
      {"/ünicode/名前", true},
      {"", false},
      {"abc", false},
      {"a/b", false},
      {"/a/", false},
      {"//", false},
      {"/a//b", false},
      {"/.", false},
      {"/..", false},
      {"/./a", false},
      {"/../a", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/a/.", false},
      {"/a/..", false},
      {std::string("/a\0b", 4), false},
      {"/a\x1f", false},
      {"/a\x7f", false},
      {"/a\xc2\x80", false},      // U+0080
      {"/a\xc2\x9f", false},      // U+009F
      {"/a\xc2\xa0", true},       // U+00A0
      {"/a\xef\x80\x80", false},  // U+F000
      {"/a\xef\xa3\xbf", false},  // U+F8FF
      {"/a\xef\xbf\xb0", false},  // U+FFF0
      {"/a\xef\xbf\xbe", false},  // U+FFFE
      {"/a\xef\xbf\xbf", true},   // U+FFFF
      {"/a\xff", false},          // not UTF-8
      {"/a\xc0\xaf", false},      // overlong "/"
      {"/a\xed\xa0\x80", false},  // surrogate
  };
  // Every refusal is the same error with the same text.
  for (const Case& c : cases) {
    common::Error err = validatePath(c.path);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.path;
    } else {
      EXPECT_EQ(err, ErrInvalidPath) << c.path;
      EXPECT_EQ(err.message(), "zk: invalid path");
    }
  }
}

TEST(Xid, CountsFromOneAndWrapsToZero) {
  // Starting at 0, the first id handed out is 1.
  std::atomic<uint32_t> counter{0};
  EXPECT_EQ(nextXid(counter), 1);
  EXPECT_EQ(nextXid(counter), 2);
  EXPECT_EQ(nextXid(counter), 3);
  // From 2^31 - 2 the next ids are 2^31 - 1, then 0, so ids stay non-negative; negative ones are
  // met as ping and watcher-event ids.
  counter.store(2147483646u);
  EXPECT_EQ(nextXid(counter), 2147483647);
  EXPECT_EQ(nextXid(counter), 0);
  EXPECT_EQ(nextXid(counter), 1);
  // A counter at its 32-bit maximum also yields 0 next.
  counter.store(0xffffffffu);
  EXPECT_EQ(nextXid(counter), 0);
}

// 10000 child watches must be split so that no encoded request exceeds setWatchesLimit.
TEST(SetWatches, PacksTenThousandPathsIntoTwoBatches) {
  std::vector<watchPathType> watches;
  for (int i = 0; i < 10000; ++i) {
    char p[32];
    std::snprintf(p, sizeof p, "/watched/path/%06d", i);
    // Every path is 20 bytes, so each list entry costs 24 encoded bytes (4-byte length plus path);
    // the first batch holds 5460 entries, 131,040 bytes of paths.
    ASSERT_EQ(std::strlen(p), 20u);
    watches.push_back({p, watchTypeChild});
  }
  auto batches = buildSetWatches(watches, 99);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].ChildWatches.size(), 5460u);
  EXPECT_EQ(batches[1].ChildWatches.size(), 4540u);
  for (const auto& b : batches) {
    EXPECT_EQ(b.RelativeZxid, 99);
    EXPECT_TRUE(b.DataWatches.empty());
    // A 1 MiB buffer is used because a batch is far larger than the default 4096.
    EXPECT_LE(encode(b, 1 << 20).size(), setWatchesLimit);
  }
  // Paths keep their order: the second batch starts at the first path the first batch left out.
  EXPECT_EQ(batches[1].ChildWatches.front(), "/watched/path/005460");

  // Each watch kind goes into its own list of the one batch.
  auto mixed =
      buildSetWatches({{"/d", watchTypeData}, {"/e", watchTypeExist}, {"/c", watchTypeChild}}, 1);
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].DataWatches, std::vector<std::string>{"/d"});
  EXPECT_EQ(mixed[0].ExistWatches, std::vector<std::string>{"/e"});
  EXPECT_EQ(mixed[0].ChildWatches, std::vector<std::string>{"/c"});
  // No watches give no batches, not one empty request.
  EXPECT_TRUE(buildSetWatches({}, 1).empty());
}

TEST(Watches, KindsReleasedByEachNotification) {
  using V = std::vector<watchType>;
  // A created node releases only existence watches; deletion and data change release all three
  // kinds.
  EXPECT_EQ(releasedWatchKinds(EventNodeCreated), V{watchTypeExist});
  EXPECT_EQ(releasedWatchKinds(EventNodeDeleted),
            (V{watchTypeExist, watchTypeData, watchTypeChild}));
  EXPECT_EQ(releasedWatchKinds(EventNodeDataChanged),
            (V{watchTypeExist, watchTypeData, watchTypeChild}));
  EXPECT_EQ(releasedWatchKinds(EventNodeChildrenChanged), V{watchTypeChild});
  // Unknown event types release nothing.
  EXPECT_TRUE(releasedWatchKinds(-1).empty());
  EXPECT_TRUE(releasedWatchKinds(99).empty());
}

TEST(Errors, CodesAndTexts) {
  struct Case {
    int32_t code;
    const common::Error* err;
    const char* text;
  };
  const std::vector<Case> cases = {
      {-8, &ErrBadArguments, "invalid arguments"},
      {-100, &ErrAPIError, "zk: api error"},
      {-101, &ErrNoNode, "zk: node does not exist"},
      {-102, &ErrNoAuth, "zk: not authenticated"},
      {-103, &ErrBadVersion, "zk: version conflict"},
      {-108, &ErrNoChildrenForEphemerals, "zk: ephemeral nodes may not have children"},
      {-110, &ErrNodeExists, "zk: node already exists"},
      {-111, &ErrNotEmpty, "zk: node has children"},
      {-112, &ErrSessionExpired, "zk: session has been expired by the server"},
      {-114, &ErrInvalidACL, "zk: invalid ACL specified"},
      {-115, &ErrAuthFailed, "zk: client authentication failed"},
      {-116, &ErrClosing, "zk: zookeeper is closing"},
      {-117, &ErrNothing, "zk: no server responsees to process"},
      {-118, &ErrSessionMoved, "zk: session moved to another server, so operation is ignored"},
      {-123, &ErrReconfigDisabled,
       "attempts to perform a reconfiguration operation when reconfiguration feature is "
       "disabled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errCodeToError(c.code), *c.err) << c.code;
    EXPECT_EQ(c.err->message(), c.text);
  }
  // Code 0 means success.
  EXPECT_TRUE(errCodeToError(0).ok());
  // Codes missing from the table, negative or positive, give "unknown error: " plus the number.
  EXPECT_EQ(errCodeToError(-7).message(), "unknown error: -7");
  EXPECT_EQ(errCodeToError(5).message(), "unknown error: 5");
  EXPECT_EQ(ErrNoServer.message(), "zk: could not connect to a server");
  EXPECT_EQ(ErrConnectionClosed.message(), "zk: connection closed");
  EXPECT_EQ(ErrShortBuffer.message(), "zk: buffer too small");
}

TEST(Types, TextForms) {
  EXPECT_EQ(ToString(StateHasSession), "StateHasSession");
  EXPECT_EQ(ToString(StateExpired), "StateExpired");
  EXPECT_EQ(ToString(StateDisconnected), "StateDisconnected");
  EXPECT_EQ(ToString(StateSaslAuthenticated), "StateSaslAuthenticated");
  // 3 has no name of its own.
  EXPECT_EQ(ToString(static_cast<State>(3)), "unknown state");
  EXPECT_EQ(ToString(EventNodeChildrenChanged), "EventNodeChildrenChanged");
  EXPECT_EQ(ToString(EventNotWatching), "EventNotWatching");
  // Event type 0 has no name of its own.
  EXPECT_EQ(ToString(static_cast<EventType>(0)), "Unknown");
}

TEST(SplitHostPort, Forms) {
  std::string h, p;
  ASSERT_TRUE(SplitHostPort("127.0.0.1:2181", &h, &p).ok());
  EXPECT_EQ(h, "127.0.0.1");
  EXPECT_EQ(p, "2181");
  // The brackets around an IPv6 address are removed.
  ASSERT_TRUE(SplitHostPort("[::1]:10", &h, &p).ok());
  EXPECT_EQ(h, "::1");
  EXPECT_EQ(p, "10");
  // An empty host is accepted at this step.
  ASSERT_TRUE(SplitHostPort(":2181", &h, &p).ok());
  EXPECT_EQ(h, "");
  // In order: no port, too many colons, an unclosed bracket, a bracket with no port, text between
  // bracket and colon, an empty port, a non-numeric port and a port above 65535.
  for (const char* bad : {"host", "a:b:c", "[::1", "[::1]", "[::1]x:1", "h:", "h:x", "h:65536"}) {
    EXPECT_FALSE(SplitHostPort(bad, &h, &p).ok()) << bad;
  }
  // A host containing ":" is bracketed; an IPv4 host is not.
  EXPECT_EQ(JoinHostPort("::1", "5"), "[::1]:5");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "5"), "10.0.0.1:5");
}

// A fixture that fixes the shuffle for the tests that use it.
class IdentityShuffle : public ::testing::Test {
 protected:
  // RandInt(n) = n - 1 leaves a Fisher-Yates shuffle in place.
  void SetUp() override {
    common::SetRandIntForTest([](int64_t n) { return n - 1; });
  }
  // Restores the default so later tests get real randomness.
  void TearDown() override { common::SetRandIntForTest(nullptr); }
};

TEST_F(IdentityShuffle, HostProviderPassEndsAtTheLastSession) {
  DNSHostProvider hp;
  ASSERT_TRUE(hp.Init({"127.0.0.1:1", "127.0.0.2:2", "[::1]:3"}).ok());
  ASSERT_EQ(hp.Len(), 3u);
  // A new client dials each server once; the fourth step ends the pass.
  std::vector<std::pair<std::string, bool>> steps;
  // The second member of each step is true when the step ends the pass.
  for (int i = 0; i < 4; ++i) steps.push_back(hp.Next());
  EXPECT_EQ(steps[0], std::make_pair(std::string("127.0.0.1:1"), false));
  EXPECT_EQ(steps[1], std::make_pair(std::string("127.0.0.2:2"), false));
  EXPECT_EQ(steps[2], std::make_pair(std::string("[::1]:3"), false));
  EXPECT_EQ(steps[3], std::make_pair(std::string("127.0.0.1:1"), true));

  // A session on the second server, then lost: the others once each, and
  // the pass ends when it comes back to the second without dialling it.
  DNSHostProvider hp2;
  ASSERT_TRUE(hp2.Init({"127.0.0.1:1", "127.0.0.2:2", "127.0.0.3:3"}).ok());
  // The first two steps land on the second server, where Connected records the session.
  hp2.Next();
  hp2.Next();
  hp2.Connected();
  EXPECT_EQ(hp2.Next(), std::make_pair(std::string("127.0.0.3:3"), false));
  EXPECT_EQ(hp2.Next(), std::make_pair(std::string("127.0.0.1:1"), false));
  // The pass ends on the second server with true, and it is not dialled.
  EXPECT_EQ(hp2.Next(), std::make_pair(std::string("127.0.0.2:2"), true));

  // One server: after a lost session the pass dials nothing.
  DNSHostProvider one;
  ASSERT_TRUE(one.Init({"127.0.0.1:9"}).ok());
  // Before any session the single server is dialled; after Connected the next step ends the pass.
  EXPECT_FALSE(one.Next().second);
  one.Connected();
  EXPECT_TRUE(one.Next().second);
}

TEST(HostProvider, RefusedLists) {
  DNSHostProvider hp;
  EXPECT_FALSE(hp.Init({"127.0.0.1"}).ok());             // no port
  EXPECT_FALSE(hp.Init({"127.0.0.1:1", ":2181"}).ok());  // empty host does not resolve
  // Too many colons.
  EXPECT_FALSE(hp.Init({"a:b:c"}).ok());
}

TEST(Connect, RefusesBadListsWithoutStarting) {
  // An empty list is refused before anything starts.
  auto r = Connect({}, std::chrono::seconds(4));
  EXPECT_EQ(r.err.message(), "zk: server list must not be empty");
  EXPECT_FALSE(r.conn);
  // One empty entry refuses the whole list.
  r = Connect({"127.0.0.1:1", ""}, std::chrono::seconds(4));
  EXPECT_FALSE(r.err.ok());
  EXPECT_FALSE(r.conn);
  EXPECT_FALSE(r.events);
  // An address with three parts.
  r = Connect({"1.2.3.4:5:6"}, std::chrono::seconds(4));
  EXPECT_FALSE(r.err.ok());
}

}  // namespace
}  // namespace quillon::zk
