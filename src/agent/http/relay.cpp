#include "agent/http/relay.h"

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/heartbeat_calls.h"
#include "agent/grpc/third_part.h"
#include "agent/grpc/upload_result.h"
#include "agent/http/http.h"
#include "agent/http/ingest.h"
#include "agent/http/reply.h"
#include "agent/http/server.h"
#include "agent/http/upload_checks.h"
#include "message/tessal3/json.h"
#include "message/tessal3/text.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"

namespace agent::http {

namespace log = quillon::log;
namespace json = message::tessal3;

namespace {

// A relay reply object: members written as JSON text, keys in ascending
// byte order. Built afresh for each request.
class RelayReply {
 public:
  void Text(const std::string& key, const std::string& v) {
    std::string out;
    json::AppendJsonString(v, &out);
    members_[key] = std::move(out);
  }
  void Number(const std::string& key, int64_t v) { members_[key] = std::to_string(v); }
  void Raw(const std::string& key, std::string encoded) { members_[key] = std::move(encoded); }

  void Send(Response& res, int status) const {
    std::string out = "{";
    for (const auto& [k, v] : members_) {
      if (out.size() > 1) out += ',';
      json::AppendJsonString(k, &out);
      out += ':';
      out += v;
    }
    out += '}';
    ReplyEncodedJSON(res, std::move(out), status);
  }

  // Completes the reply with a result and sends it: 200 for OK, else 400.
  void Finish(Response& res, const std::string& message, int retCode) {
    Text("Message", message);
    Number("RetCode", retCode);
    Send(res, retCode == rpc::OK ? 200 : 400);
  }

 private:
  std::map<std::string, std::string> members_;
};

RelayCalls& calls() {
  static auto& c = *new RelayCalls{rpc::ThirdPartUpload, rpc::MineHeartbeatAlive, rpc::MinePlugins,
                                   rpc::MineKernelLogKeywords};
  return c;
}

std::string configuredIp() {
  return config::Read([](const config::GlobalConfig& c) { return c.Ip; });
}

// The server reads the whole body before a handler runs (and refuses one
// beyond the body limit unread), so the "get raw data error" replies of the
// routes cannot arise here: a body that could not be read never reaches
// them.

void hostAddress(const Request&, Response& res) { ReplyJSONText(res, configuredIp()); }

}  // namespace

void Upload4MiniHost(const Request& req, Response& res) {
  tessal3::TransferRequest batch;
  // A null among the values is read as a value with every field empty, which
  // the checks refuse.
  common::Error err = json::FromJson(req.body, &batch, nullptr, json::JsonNulls::kEmptyMessage);
  if (!err.ok()) {
    // The reader's texts never repeat the body, which holds the host's token.
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: %v", err);
    RelayReply().Finish(res, "Invalid data Format", rpc::InvalidDataFormat);
    return;
  }

  RelayReply reply;
  reply.Number("Total", batch.metricvalues_size());
  reply.Text("SessionId", batch.sessionid());
  // Every bare-metal host behind this agent uploads under one identity.
  batch.set_ip(configuredIp() + "-minihost");

  if (auto refusal = CheckUploadBatch(batch, UploadCheckSet::kRelay); refusal.has_value()) {
    log::ERRORF("[http][Upload4MiniHost]%s, check data failed, %v, data: %v", batch.sessionid(),
                refusal->message, json::LogText(batch.metricvalues(refusal->index)));
    if (refusal->retCode == rpc::InvalidTimeStamp) ThirdPartFailedNum.fetch_add(1);
    reply.Finish(res, refusal->message, refusal->retCode);
    return;
  }

  rpc::UploadOutcome sent = calls().upload(batch, 0);
  if (!sent.err.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    log::ERRORF("[Upload4MiniHost]%s, %s ThirdPartUpload failed, err: %s", batch.sessionid(),
                batch.ip(), sent.err.message());
    ReplyEncodedJSON(res, sent.result.ToJson(), 400);
    return;
  }
  reply.Finish(res, "ok", rpc::OK);
}

void Heartbeat4MiniHost(const Request& req, Response& res) {
  tessal3::HeartbeatAliveRequest hb;
  common::Error err = json::FromJson(req.body, &hb);
  if (!err.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: %v", err);
    RelayReply().Finish(res, "Invalid data Format", rpc::InvalidDataFormat);
    return;
  }
  auto alive = calls().heartbeatAlive(hb.count(), configuredIp() + "-mini");
  if (!alive.ok()) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: %v", alive.error());
    RelayReply().Finish(res, "Invalid data Format", rpc::InvalidHeartbeat);
    return;
  }
  RelayReply().Finish(res, "ok", rpc::OK);
}

void ProcessCollectTask4MiniHost(const Request& req, Response& res) {
  // Decoded only to test the body; its content is not used.
  tessal3::AgentHeartbeatRequest probe;
  common::Error err = json::FromJson(req.body, &probe);
  if (!err.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: %v", err);
    RelayReply().Finish(res, "Invalid data Format", rpc::InvalidDataFormat);
    return;
  }
  auto items = calls().plugins(configuredIp() + "-mini");
  if (!items.ok()) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: %v",
                items.error());
    RelayReply().Finish(res, "Invalid data Format", rpc::InvalidHeartbeat);
    return;
  }

  // The plug-in definitions of the answer stay with the agent.
  std::string ports = "null";
  if (items->monitorports_size() > 0) {
    ports = "[";
    for (int i = 0; i < items->monitorports_size(); ++i) {
      if (i > 0) ports += ',';
      ports += std::to_string(items->monitorports(i));
    }
    ports += ']';
  }
  std::string processes = "null";
  if (items->monitorprocesses_size() > 0) {
    processes.clear();
    // MonitorProcess holds no floating-point field, so writing cannot fail.
    if (common::Error werr = json::AppendJsonArray(items->monitorprocesses(), &processes);
        !werr.ok()) {
      processes = "null";
    }
  }
  RelayReply reply;
  reply.Raw("Port", std::move(ports));
  reply.Raw("Process", std::move(processes));
  reply.Finish(res, "ok", rpc::OK);
}

void KLogConfMiniHost(const Request&, Response& res) {
  // Any body will do: it is not decoded.
  auto rules = calls().kernelLogKeywords("minihost");
  common::Result<std::string> dataSet =
      rules.ok() ? json::ToJson(*rules) : common::Result<std::string>(rules.error());
  if (!dataSet.ok()) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: %v", dataSet.error());
    RelayReply().Finish(res, "Error data", rpc::ErrorData);
    return;
  }
  RelayReply reply;
  reply.Raw("DataSet", std::move(*dataSet));
  reply.Finish(res, "ok", rpc::OK);
}

RelayCalls SetRelayCallsForTest(RelayCalls replacement) {
  RelayCalls before = std::move(calls());
  calls() = std::move(replacement);
  return before;
}

void router4BareMetal(Listener& srv) {
  std::vector<Route> routes = PprofRoutes();
  std::vector<Route> own = {
      {"GET", "/host", hostAddress},
      {"POST", "/upload", Upload4MiniHost},
      {"POST", "/heartbeat", Heartbeat4MiniHost},
      {"POST", "/process", ProcessCollectTask4MiniHost},
      {"POST", "/klog", KLogConfMiniHost},
  };
  routes.insert(routes.end(), own.begin(), own.end());
  Mount(srv, std::move(routes));
}

common::Error startHttp4BareMetal() {
  auto [enabled, port] = config::Read([](const config::GlobalConfig& c) {
    return std::tuple{c.Http.Enabled, c.Http.ListenPort};
  });
  if (!enabled) return common::Error("http server is unavailable");

  const std::string addr = std::string(kBareMetalHost) + ":" + std::to_string(port);
  common::Error err;
  if (port < 0 || port > 65535) {
    err = common::Error("listen tcp " + addr + ": address " + std::to_string(port) +
                        ": invalid port");
  } else {
    Listener srv;
    srv.SetIdleLimit(kBareMetalIdleLimit);
    router4BareMetal(srv);
    // Serving ends only with an error, typically because no interface of
    // this host has the address.
    err = srv.ListenAndServe(kBareMetalHost, static_cast<int>(port));
    if (err.ok()) err = common::Error("http: Server closed");
  }
  log::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr,
              err.message());
  return err;
}

}  // namespace agent::http
