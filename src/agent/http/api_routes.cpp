// The local API's query and control routes, and its route table.
#include <map>
#include <string>

#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/define/metric.h"
#include "agent/funcs/cpu_stat.h"
#include "agent/funcs/disk_stats.h"
#include "agent/http/commit.h"
#include "agent/http/http.h"
#include "agent/http/ingest.h"
#include "agent/http/metrics.h"
#include "agent/http/records.h"
#include "agent/http/reply.h"
#include "agent/startup/startup.h"
#include "quillon/log/log.h"

namespace agent::http {

namespace {

namespace cfg = agent::config;

// Built once on first use; the reply maps each path to its description, with the keys sorted.
void routeList(const Request&, Response& res) {
  static const std::map<std::string, std::string> kRoutes = {
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  };
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : kRoutes) out[k] = v;
  ReplyJSON(res, out);
}

void setTransferNs(const Request& req, Response& res) {
  // The addr parameter is written into Transfer.Ns exactly as it arrives, empty included, and the
  // same text is echoed back as JSON.
  std::string addr = req.get_param_value("addr");
  cfg::Write([&](cfg::GlobalConfig& c) { c.Transfer.Ns = addr; });
  ReplyJSONText(res, addr);
}

void setZk(const Request& req, Response& res) {
  std::string addr = req.get_param_value("addr");
  // As above, but the text goes into Zk.
  cfg::Write([&](cfg::GlobalConfig& c) { c.Zk = addr; });
  ReplyJSONText(res, addr);
}

// Replies with the configuration as it stands when Get is called.
void configuration(const Request&, Response& res) { ReplyJSON(res, ConfigJSON(cfg::Get())); }

void collect(const Request&, Response& res) { ReplyEncodedJSON(res, define::MetricOverviewJSON()); }

void version(const Request&, Response& res) {
  nlohmann::json out = {
      {"status", "running"}, {"version", startup::kVersion}, {"commitNo", CommitNo()}};
  ReplyJSON(res, out);
}

void reload(const Request&, Response& res) {
  // A file whose `ip` start-up would have resolved keeps the resolved one:
  // the file's empty or unresolved text would become every value's
  // Endpoint. A file that cannot be read or parsed ends the process.
  cfg::LoadConfig(cfg::ConfigFile(), true,
                  [](const cfg::GlobalConfig& cur, cfg::GlobalConfig& next) {
                    if (!cfg::ConfiguredAddress(next.Ip)) next.Ip = cur.Ip;
                  });
  // Read after the reload so the logger is started again with the new file's log settings and
  // level.
  auto l = cfg::Read([](const cfg::GlobalConfig& c) { return c.Log; });
  quillon::log::INFO("[http][router] reload config,set the loglevel to", l.Loglevel);
  quillon::log::InitLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
  ReplyText(res, "ok");
}

// Only "disk" and "proc" pick a store; any other type, a missing one included, gets the JSON text
// "No this Map" as its answer.
void cache(const Request& req, Response& res) {
  std::string type = req.get_param_value("type");
  if (type == "disk") {
    ReplyJSON(res, DiskStatsJSON(funcs::GetDiskStats()));
  } else if (type == "proc") {
    ReplyJSON(res, ProcStatsJSON(funcs::GetProcStats()));
  } else {
    ReplyJSONText(res, "No this Map");
  }
}

}  // namespace

// The revision is fixed when the build defines AGENT_COMMIT_NO.
std::string CommitNo() { return AGENT_COMMIT_NO; }

std::vector<Route> ApiRoutes() {
  // The table starts with the profiling routes, then the routes below, then the stats group.
  std::vector<Route> routes = PprofRoutes();
  std::vector<Route> own = {
      {"GET", "/api", routeList},         {"GET", "/debug/transfer", setTransferNs},
      {"GET", "/debug/zk", setZk},        {"GET", "/api/config", configuration},
      {"GET", "/api/collect", collect},   {"GET", "/api/version", version},
      {"GET", "/api/reload", reload},     {"GET", "/api/cache", cache},
      {"POST", "/api/update", ApiUpdate}, {"POST", "/api/upload", ApiUpload},
  };
  routes.insert(routes.end(), own.begin(), own.end());
  // Further route groups are appended here, each from its own file.
  for (auto& r : StatsRoutes()) routes.push_back(std::move(r));
  return routes;
}

}  // namespace agent::http
