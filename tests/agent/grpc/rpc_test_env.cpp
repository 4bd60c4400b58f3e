#include "rpc_test_env.h"

#include <filesystem>

#include "agent/config/config.h"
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
}  // namespace

LogCapture::LogCapture() {
  initLoggerOnce();
  id_ = quillon::log::AddSinkForTest([this](int, const std::string& m) {
    std::lock_guard lock(mu_);
    lines_.push_back(m);
  });
}

LogCapture::~LogCapture() { quillon::log::RemoveSinkForTest(id_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

std::string LogCapture::All() const {
  std::string out;
  for (const std::string& l : Lines()) out += l;
  return out;
}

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

}  // namespace rpctest
