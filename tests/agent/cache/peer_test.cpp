// The batcher and the replay against the back-end test peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "agent/cache/batcher.h"
#include "agent/cache/buffer_file.h"
#include "agent/cache/counters.h"
#include "agent/cache/replay.h"
#include "agent/grpc/pool.h"
#include "cache_fixture.h"
#include "peers/backend/backend_peer.h"
#include "quillon/utils/nameservice/name_container.h"

namespace agent::cache {
namespace {

using namespace fixture;
using peers::BackendPeer;
namespace fs = std::filesystem;

// Runs the agent's own sender against a BackendPeer started for each test; SetUp points the
// transfer address at the peer and sets the token that the replay test later finds on each
// request.
class PeerTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // A connection pooled by an earlier test may lead to a stopped peer
    // whose port this one took again: its first attempt would go nowhere.
    std::vector<std::string> pooled;
    for (const auto& [addr, n] : rpc::GGrpcCache().GetConnNums()) pooled.push_back(addr);
    rpc::GGrpcCache().ClearConn(pooled);
    peer_ = BackendPeer::Start();
    ASSERT_TRUE(peer_);
    config::Write([&](config::GlobalConfig& c) {
      c.Ip = "10.0.0.1";
      c.Transfer.Addr = peer_->address();
      c.Transfer.Timeout = 5;
      c.Transfer.Token = "0123456789";
    });
  }
  void TearDown() override {
    peer_->Stop();
    CacheTest::TearDown();
  }
  std::string file(int64_t age, const std::vector<MetricValue>& vs, const std::string& dir = "") {
    std::string d = dir.empty() ? dir_ : dir;
    fs::create_directories(d);
    std::string path = d + "/" + std::to_string(kNow - age);
    WriteBufferFile(path, vs);
    return path;
  }
  static std::vector<int64_t> stamps(const tessal3::TransferRequest& r) {
    std::vector<int64_t> out;
    for (const auto& v : r.metricvalues()) out.push_back(v.timestamp());
    return out;
  }
  std::unique_ptr<BackendPeer> peer_;
  // A pipeline on the agent's own sender, which goes to the peer.
  Pipeline real_{PipelineOptions{nullptr, std::nullopt, std::nullopt, 10}};
};

TEST_F(PeerTest, FailingPeerGetsThreeAttemptsAndTheBatchLandsInTheFileOfThisSecond) {
  peer_->SetMode(BackendPeer::Mode::kUnavailable);
  ReceiveData& rd = real_.batcher();
  std::vector<MetricValue> vs = Values(1, 3);
  // Tags with characters that JSON encoders may escape, so the file check below shows that each
  // stored line is exactly ToJson's output.
  vs[2].set_tags("dev=<sda>&x");
  for (const auto& v : vs) rd.appendData(v);
  rd.sendData();

  auto got = peer_->Updates();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const auto& r : got) {
    ids.insert(r.sessionid());
    EXPECT_EQ(stamps(r), (std::vector<int64_t>{1, 2, 3}));
  }
  // Three attempts, each under its own session id and each carrying the whole batch.
  EXPECT_EQ(ids.size(), 3u);
  std::string expected;
  for (const auto& v : vs) expected += *message::tessal3::ToJson(v) + "\n";
  // After the last failure the batch is written to one file named by the current second, with one
  // JSON line per value.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{std::to_string(kNow)});
  EXPECT_EQ(ReadFile(dir_ + "/" + std::to_string(kNow)), expected);

  // With resend off nothing more is written.
  config::Write([](config::GlobalConfig& c) { c.Resender.Enabled = false; });
  // Moved on so that a new write would land in another file; none appears.
  clock_.SetUnix(kNow + 1000);
  rd.appendData(Value(9));
  rd.sendData();
  // The second batch still gets its three attempts; only the write to disk is skipped.
  EXPECT_EQ(peer_->Updates().size(), 6u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{std::to_string(kNow)});
  EXPECT_EQ(ReadFile(dir_ + "/" + std::to_string(kNow)), expected);
}

// Over the real peer, 2500 values become requests of 1000, 1000 and 500 in file order, and the
// file is removed once all are delivered.
TEST_F(PeerTest, ReplaySendsAThousandAThousandAndFiveHundredInFileOrder) {
  std::string path = file(400, Values(1, 2500));
  real_.NewReplayer(dir_, ReplaySide::kTransfer).Pass();
  auto got = peer_->Updates();
  ASSERT_EQ(got.size(), 3u);
  std::vector<int64_t> sent;
  for (const auto& r : got) {
    for (int64_t s : stamps(r)) sent.push_back(s);
  }
  EXPECT_EQ(got[0].metricvalues_size(), 1000);
  EXPECT_EQ(got[1].metricvalues_size(), 1000);
  EXPECT_EQ(got[2].metricvalues_size(), 500);
  EXPECT_EQ(sent, Stamps(Values(1, 2500)));
  EXPECT_EQ(got[0].token(), "0123456789");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(PeerTest, ReplayNewestFirstRetentionAndBadLines) {
  int64_t failed = UnmarshalFailedNum.load();
  // This file is 86401 s old, past the retention, so it is removed unsent; the empty directory at
  // the end shows this.
  std::string expired = file(86401, Values(100, 2));
  std::string older = file(1000, Values(1, 2));
  std::string newer = file(500, Values(3, 2));
  // Both appended lines fail to decode, so the counter rises by two, while this newer file's two
  // good values still go first.
  std::ofstream(newer, std::ios::app) << "{\"Value\":\"high\"}\nnot json\n";
  real_.NewReplayer(dir_, ReplaySide::kTransfer).Pass();
  auto got = peer_->Updates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(stamps(got[0]), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(stamps(got[1]), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 2);
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(PeerTest, GrayReplayGoesToTheGrayInstance) {
  auto gray = BackendPeer::Start();
  ASSERT_TRUE(gray);
  quillon::nameservice::NameNodeContent node;
  node.ip = "127.0.0.1";
  node.port = static_cast<uint32_t>(gray->port());
  // Resolves the gray service name to the second peer, so the replay can reach that peer only
  // through the name service.
  quillon::nameservice::nameContainer().SetNameBatch("transfergray", {"/transfer/gray/1"}, {node});
  std::string path = file(400, Values(1, 3), grayDir_);
  real_.NewReplayer(grayDir_, ReplaySide::kGray).Pass();
  EXPECT_EQ(peer_->CallCount(), 0u);
  auto got = gray->Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(stamps(got[0]), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(path));
  // Cleared so that no later test resolves the gray name to a stopped peer.
  quillon::nameservice::nameContainer().SetNameBatch("transfergray", {}, {});
  gray->Stop();
}

}  // namespace
}  // namespace agent::cache
