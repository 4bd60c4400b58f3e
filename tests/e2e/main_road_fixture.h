// The fixture of the main-road black-box tests: a real ZooKeeper server with
// the back-end test peer registered as the one "transferns" instance, and the
// configuration that points the agent at it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/backend/backend_peer.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace e2e {

using MetricValue = tessal3::TransferRequest::MetricValue;

// Each collector of the agent with the prefix of its names and the period
// its row gets in these tests.
struct Row {
  const char* collector;
  const char* prefix;
  int64_t period;
};
inline const Row kRows[] = {
    {"CpuMetrics", "sys.host.cpu.", 2},         {"NetMetrics", "sys.host.net.", 3},
    {"MemMetrics", "sys.host.memory.", 4},      {"LoadAvgMetrics", "sys.host.loadavg", 5},
    {"IOStatsMetrics", "sys.host.disk.io.", 6}, {"DfMetrics", "sys.host.disk.df.", 7},
    {"OpenFileNum", "sys.host.open.file.", 7},  {"FilledDataMetrics", "sys.host.filled.", 7},
};

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zk_.Start().ok()) << zk_.LogTail();
    peer_ = peers::BackendPeer::Start();
    ASSERT_TRUE(peer_);
    brisca::vorn::NameNodeContent record;
    record.set_ip("127.0.0.1");
    record.set_port(peer_->port());
    std::string data;
    record.SerializeToString(&data);
    peers::ZkAdmin admin(zk_.address());
    ASSERT_TRUE(admin.CreateAll("/tessal3/transfer").ok());
    ASSERT_TRUE(admin.Create("/tessal3/transfer/instance-1", data).ok());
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

}  // namespace e2e
