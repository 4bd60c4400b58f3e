#include "rpc_test_env.h"

#include <prometheus/registry.h>

#include <filesystem>

#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"

namespace rpctest {

namespace {
void initLoggerOnce() {
  static bool done = [] {
    std::string dir = std::string(AGENT_BINARY_DIR) + "/tests/agent/grpc/logs";
    std::filesystem::create_directories(dir);
    return quillon::log::TryInitLogger(dir, "rpc_", ".log", 50, "DEBUG").ok();
  }();
  (void)done;
}

int allLevelsOnceLoggerIsUp() {
  initLoggerOnce();
  return quillon::log::kDebug;
}
}  // namespace

LogCapture::LogCapture() : agenttest::LogCapture(allLevelsOnceLoggerIsUp()) {}

void SetTransfer(const std::string& addr, int64_t timeout) {
  agent::config::Write([&](agent::config::GlobalConfig& c) {
    c.Ip = kIp;
    c.Transfer.Addr = addr;
    c.Transfer.Timeout = timeout;
    c.Transfer.Token = kToken;
  });
}

void SetInstances(const std::string& shortname, const std::vector<std::string>& addrs) {
  std::vector<std::string> paths;
  std::vector<quillon::nameservice::NameNodeContent> nodes;
  for (const std::string& a : addrs) {
    size_t colon = a.rfind(':');
    paths.push_back("/test/" + shortname + "/" + a);
    quillon::nameservice::NameNodeContent n;
    n.ip = a.substr(0, colon);
    n.port = static_cast<uint32_t>(std::stoul(a.substr(colon + 1)));
    nodes.push_back(n);
  }
  quillon::nameservice::nameContainer().SetNameBatch(shortname, paths, nodes);
}

void EmptyPool(agent::rpc::GrpcCache& pool) {
  std::vector<std::string> addrs;
  for (const auto& [a, n] : pool.GetConnNums()) addrs.push_back(a);
  pool.ClearConn(addrs);
}

double ConnectionGauge(const std::string& family, const std::string& label) {
  for (const auto& f : agent::define::MetricsRegistry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      for (const auto& l : m.label) {
        if (l.name == "connections" && l.value == label) return m.gauge.value;
      }
    }
  }
  return -1;
}

}  // namespace rpctest
