// Black-box tests of the main road: the built agent finds the transfer
// service through a real ZooKeeper server and delivers the host's values to
// the back-end test peer; the resend buffer carries an outage of the peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "e2e/agent_process.h"
#include "peers/backend/backend_peer.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using MetricValue = tessal3::TransferRequest::MetricValue;

// Each collector of the agent with the prefix of its names and the period
// its row gets in these tests.
struct Row {
  const char* collector;
  const char* prefix;
  int64_t period;
};
const Row kRows[] = {
    {"CpuMetrics", "sys.host.cpu.", 2},          {"NetMetrics", "sys.host.net.", 3},
    {"MemMetrics", "sys.host.memory.", 4},       {"LoadAvgMetrics", "sys.host.loadavg", 5},
    {"IOStatsMetrics", "sys.host.disk.io.", 6},  {"DfMetrics", "sys.host.disk.df.", 7},
    {"OpenFileNum", "sys.host.open.file.", 7},   {"FilledDataMetrics", "sys.host.filled.", 7},
};

// A ZooKeeper server with the peer's address registered as the one
// "transferns" instance.
class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zk_.Start()) << zk_.LogTail();
    peer_ = peers::BackendPeer::Start();
    ASSERT_TRUE(peer_);
    brisca::vorn::NameNodeContent record;
    record.set_ip("127.0.0.1");
    record.set_port(peer_->port());
    std::string data;
    record.SerializeToString(&data);
    peers::ZkAdmin admin(zk_.address());
    ASSERT_FALSE(admin.CreateAll("/tessal3/transfer"));
    ASSERT_FALSE(admin.Create("/tessal3/transfer/instance-1", data));
  }

  std::string config(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> o = {
        {"zk", "\"" + zk_.address() + "\""},
        {"transfer.addr", "\"\""},
        {"transfer.ns", "\"/tessal3/transfer\""},
        {"transfer.interval", "7"},
        {"transfer.timeout", "3"},
        {"interval", R"({"cpu": 2, "net": 3, "mem": 4, "load": 5, "diskio": 6, "agent": 10})"},
        {"package", R"({"size": 1000, "frequency": 2, "queuelen": 100000})"},
        {"resend", R"({"enabled": true, "splittime": 5, "retentiontime": 86400, "datadir": ")" +
                       (dir_ / "resend") + R"(", "datadirgray": ")" + (dir_ / "resendgray") +
                       R"("})"},
    };
    for (auto& [k, v] : extra) o[k] = v;
    return ExampleConfig(o);
  }

  static std::vector<MetricValue> values(const peers::BackendPeer& p) {
    std::vector<MetricValue> out;
    for (const auto& r : p.Updates())
      for (const auto& v : r.metricvalues()) out.push_back(v);
    return out;
  }

  TempDir dir_;
  peers::ZooKeeperServer zk_;
  std::unique_ptr<peers::BackendPeer> peer_;
};

TEST_F(MainRoad, EveryCollectorOfEveryRowArrivesStamped) {
  WriteFile(dir_ / "cfg.json", config());
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s)) << agent.Stderr();

  // Every row has run at least twice once 3 periods of the longest one and
  // its first offset have passed.
  std::map<std::string, std::set<int64_t>> stamps;  // collector -> run time stamps
  auto deadline = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    stamps.clear();
    for (const auto& v : values(*peer_)) {
      for (const Row& row : kRows)
        if (v.metric().rfind(row.prefix, 0) == 0) stamps[row.collector].insert(v.timestamp());
    }
    bool all = stamps.size() == std::size(kRows);
    for (auto& [c, s] : stamps) all = all && s.size() >= 3;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  for (const Row& row : kRows) {
    ASSERT_GE(stamps[row.collector].size(), 3u) << row.collector << " sent too few runs";
    // Successive runs of a row lie one period apart.
    std::vector<int64_t> s(stamps[row.collector].begin(), stamps[row.collector].end());
    for (size_t i = 1; i < s.size(); ++i)
      EXPECT_EQ((s[i] - s[i - 1]) % row.period, 0) << row.collector;
  }

  for (const auto& r : peer_->Updates()) {
    EXPECT_EQ(r.ip(), "127.0.0.2");
    EXPECT_EQ(r.token(), "change-me!");
    EXPECT_EQ(r.sessionid().size(), 36u);
  }
  std::map<std::string, std::set<int64_t>> runStamps;
  for (const auto& v : values(*peer_)) {
    EXPECT_EQ(v.endpoint(), "127.0.0.2") << v.metric();
    EXPECT_EQ(v.metrictype(), "gauge") << v.metric();
    double tenth = v.value() * 10;
    EXPECT_NEAR(tenth, std::round(tenth), 1e-6) << v.metric() << " " << v.value();
    for (const Row& row : kRows) {
      if (v.metric().rfind(row.prefix, 0) == 0) {
        EXPECT_EQ(v.frequency(), row.period) << v.metric();
      }
    }
  }
  agent.Signal(SIGKILL);
}

TEST_F(MainRoad, DisabledTransferCollectsNothing) {
  WriteFile(dir_ / "cfg.json", config({{"transfer.enabled", "false"}}));
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s));
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(peer_->Updates().size(), 0u);
  std::string logs;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "log"))
    if (e.path().filename().string().rfind("quillon_", 0) == 0) logs += ReadFile(e.path());
  size_t n = 0;
  for (size_t at = logs.find("[WARN][cron][Collect] transfer is disable\n"); at != std::string::npos;
       at = logs.find("[WARN][cron][Collect] transfer is disable\n", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  agent.Signal(SIGKILL);
}

// The peer goes away for two minutes; every run of the load row collected
// meanwhile reaches it after it is back (duplicates allowed).
TEST_F(MainRoad, OutageOfTwoMinutesLosesNoValue) {
  WriteFile(dir_ / "cfg.json", config());
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s));

  auto loadStamps = [](const peers::BackendPeer& p, std::set<int64_t>* out) {
    for (const auto& r : p.Updates())
      for (const auto& v : r.metricvalues())
        if (v.metric() == "sys.host.loadavg1min") out->insert(v.timestamp());
  };
  std::set<int64_t> before;
  for (int i = 0; i < 120 && before.size() < 2; ++i) {
    before.clear();
    loadStamps(*peer_, &before);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(before.size(), 2u) << "no load values before the outage";

  const int port = peer_->port();
  std::vector<std::unique_ptr<peers::BackendPeer>> peers;
  peer_->Stop();
  const int64_t outageStart = std::time(nullptr);
  peers.push_back(std::move(peer_));
  std::this_thread::sleep_for(120s);
  const int64_t outageEnd = std::time(nullptr);
  auto back = peers::BackendPeer::Start(port);
  ASSERT_TRUE(back) << "port " << port << " could not be bound again";

  // Wait until the runs from before the outage up to after it are all there.
  std::set<int64_t> all;
  auto complete = [&] {
    all.clear();
    for (auto& p : peers) loadStamps(*p, &all);
    loadStamps(*back, &all);
    if (all.empty() || *all.rbegin() < outageEnd + 10) return false;
    for (int64_t t = *all.begin(); t <= *all.rbegin(); t += 5)
      if (!all.count(t)) return false;
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!complete() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1s);

  ASSERT_FALSE(all.empty());
  std::vector<int64_t> missing;
  for (int64_t t = *all.begin(); t <= *all.rbegin(); t += 5)
    if (!all.count(t)) missing.push_back(t);
  EXPECT_TRUE(missing.empty()) << missing.size() << " runs missing, first at " << missing[0]
                               << " (outage " << outageStart << ".." << outageEnd << ")";
  int64_t during = 0;
  for (int64_t t : all) during += t > outageStart + 5 && t < outageEnd - 5;
  EXPECT_GE(during, 20) << "runs collected during the outage";
  agent.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
