// The bodies of the bare-metal relay's POST routes: "/upload", "/heartbeat",
// "/process" and "/klog".
//
// The first byte picks the route (its value modulo 4) and how the back end
// answers (its low 7 bits divided by 4, modulo 5: 0 a failed call, else one
// of four answers); the rest of the input is the request body, handed to the
// route's handler as the server would after reading it. For "/upload" with
// the first byte's top bit set, the rest is instead the fields of a batch,
// parted by NUL bytes (the session, then metric, endpoint, tags and time
// stamp of each value), written out as a well-formed body: raw bodies seldom
// survive mutation as JSON, and the checks of the values need batches that
// decode. The relay's
// back-end calls are replaced by recorders that answer at once: no
// connection is ever dialled.
//
// Beyond "no crash": every reply is a JSON object with "Message" and
// "RetCode", 200 exactly when "RetCode" is 0, else 400, with only the route's
// own members; a body that does not decode is refused as "Invalid data
// Format" (110102) without a call; "/upload" answers "Total" and the
// received "SessionId", refuses with the relay checks' first refusal and
// sends only a batch that passes them, once, unchanged but for `Ip` (the
// configured `ip` + "-minihost"), and answers a failed send with the send's
// own upload result; "/heartbeat" passes on only its "Count" and the
// identity `ip` + "-mini" and nothing of the service's answer; "/process"
// calls for `ip` + "-mini" and answers only the ports and processes of the
// answer (null when there are none); "/klog" ignores its body and answers
// the rules of "minihost" whole. Only a time stamp refusal and a failed
// send add to ThirdPartFailedNum.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/upload_result.h"
#include "agent/http/ingest.h"
#include "agent/http/message.h"
#include "agent/http/relay.h"
#include "agent/http/reply.h"
#include "fuzz_check.h"
#include "fuzz_log.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"

namespace {

namespace form = message::tessal3;
namespace rpc = agent::rpc;
using Json = nlohmann::json;

constexpr char kIp[] = "10.20.30.40";
constexpr int kAnswers = 5;  // 0: the call fails; 1..4: an answer

// What the replaced back-end calls saw during one input.
struct Seen {
  int uploads = 0, heartbeats = 0, plugins = 0, klogs = 0;
  tessal3::TransferRequest batch;
  int retry = -1;
  int64_t count = 0;
  std::string ip;
};

Seen& seen() {
  static auto& s = *new Seen();
  return s;
}
int& answer() {
  static int a = 0;
  return a;
}

common::Error callFailed() { return common::Error("rpc error: code = Unavailable"); }

// The upload result a failed send returns; the route must answer it as is.
rpc::UploadResult failedUpload() {
  rpc::UploadResult r;
  r.Set("Total", int64_t{7});
  r.Set("Valid", int64_t{0});
  r.Set("SessionId", "from-the-send");
  r.Set("Message", "Fail to connect transfer");
  r.Set("RetCode", int64_t{rpc::FailToConnectTransfer});
  return r;
}

tessal3::MonitorItemsResponse itemsAnswer(int which) {
  tessal3::MonitorItemsResponse r;
  r.set_sessionid("hbs-session");
  if (which == 2 || which == 4) {
    for (uint32_t p : {0u, 22u, 65535u, 4294967295u}) r.add_monitorports(p);
  }
  if (which == 3 || which == 4) {
    auto* p = r.add_monitorprocesses();
    p->set_processname("nginx: \"worker\" <&> \xc3\xa9\n");
    p->set_processtype(-3);
    r.add_monitorprocesses();  // every field empty
    r.add_monitorprocesses()->set_processname("sshd");
  }
  if (which >= 2) {
    // Plug-in definitions: they stay with the agent.
    r.add_monitoritems();
    r.add_monitoritems();
  }
  return r;
}

tessal3::KernelLogConfResponse klogAnswer(int which) {
  tessal3::KernelLogConfResponse r;
  if (which >= 2) r.set_sessionid("hbs-klog");
  for (int i = 1; i < which; ++i) {
    auto* k = r.add_klogconfs();
    k->set_id(i);
    k->set_name("rule \"" + std::to_string(i) + "\"");
    k->set_content(i == 2 ? "" : "Out of memory|oom-killer");
    k->set_modifytime(1700000000 + i);
    k->set_shortname(i == 3 ? "\xe2\x80\xa8" : "oom");
  }
  return r;
}

void install() {
  agent::http::RelayCalls calls;
  calls.upload = [](tessal3::TransferRequest& batch, int retry) {
    Seen& s = seen();
    ++s.uploads;
    s.batch = batch;
    s.retry = retry;
    if (answer() == 0) return rpc::UploadOutcome{callFailed(), failedUpload()};
    return rpc::UploadOutcome{common::Error(), rpc::UploadResult()};
  };
  calls.heartbeatAlive =
      [](int64_t count, const std::string& ip) -> common::Result<tessal3::HeartbeatAliveResponse> {
    Seen& s = seen();
    ++s.heartbeats;
    s.count = count;
    s.ip = ip;
    if (answer() == 0) return callFailed();
    tessal3::HeartbeatAliveResponse r;
    r.set_ip("answered-ip");
    r.set_count(count + 1);
    r.set_timestamp(1700000000);
    return r;
  };
  calls.plugins = [](const std::string& ip) -> common::Result<tessal3::MonitorItemsResponse> {
    Seen& s = seen();
    ++s.plugins;
    s.ip = ip;
    if (answer() == 0) return callFailed();
    return itemsAnswer(answer());
  };
  calls.kernelLogKeywords =
      [](const std::string& ip) -> common::Result<tessal3::KernelLogConfResponse> {
    Seen& s = seen();
    ++s.klogs;
    s.ip = ip;
    if (answer() == 0) return callFailed();
    return klogAnswer(answer());
  };
  (void)agent::http::SetRelayCallsForTest(std::move(calls));  // the real calls are not needed
}

// The reply as a JSON object with its "Message" and "RetCode", checked for
// the status and the route's members.
Json replyObject(const char* route, const agent::http::Response& res,
                 const std::set<std::string>& members) {
  const std::string where = std::string(route) + ": ";
  Json reply = Json::parse(res.body, nullptr, false);
  fuzz::FuzzCheck(reply.is_object(), where + "the reply is no JSON object");
  fuzz::FuzzCheck(res.get_header_value("Content-Type") == agent::http::kJSONType,
                  where + "the reply is not typed as JSON");
  fuzz::FuzzCheck(reply.contains("Message") && reply["Message"].is_string(),
                  where + "the reply has no \"Message\"");
  fuzz::FuzzCheck(reply.contains("RetCode") && reply["RetCode"].is_number_integer(),
                  where + "the reply has no \"RetCode\"");
  const int64_t code = reply["RetCode"].get<int64_t>();
  fuzz::FuzzCheck(res.status == (code == rpc::OK ? 200 : 400),
                  where + "the status does not follow the result code");
  for (const auto& [key, value] : reply.items()) {
    fuzz::FuzzCheck(key == "Message" || key == "RetCode" || members.count(key) == 1,
                    where + "a member the route does not answer: " + key);
  }
  return reply;
}

void checkRefusal(const char* route, const Json& reply, const char* message, int code) {
  const std::string where = std::string(route) + ": ";
  fuzz::FuzzCheck(reply["Message"] == message && reply["RetCode"] == code,
                  where + "another refusal than \"" + message + "\" " + std::to_string(code));
}

bool decodes(const std::string& body, google::protobuf::Message* msg,
             form::JsonNulls nulls = form::JsonNulls::kMismatch) {
  return form::FromJson(body, msg, nullptr, nulls).ok();
}

struct Refusal {
  std::string message;
  int retCode;
};

// The relay's checks, written out here again so that a fault of the shared
// check code shows: per value in order, the first of an empty metric or
// endpoint, an endpoint with a line feed or "|", a time stamp below 1. No
// metric-name or tags check.
std::optional<Refusal> relayRefusal(const tessal3::TransferRequest& batch) {
  for (const auto& v : batch.metricvalues()) {
    if (v.metric().empty() || v.endpoint().empty()) {
      return Refusal{"metric or endpoint is null", rpc::EmptyParames};
    }
    for (char c : v.endpoint()) {
      if (c == '\n' || c == '|') {
        return Refusal{"Endpoint contains invalid character, /n or |", rpc::InvalidEndpoint};
      }
    }
    if (v.timestamp() < 1) {
      return Refusal{"timestamp invalid, less than or equal zero", rpc::InvalidTimeStamp};
    }
  }
  return std::nullopt;
}

void checkUpload(const std::string& body, const agent::http::Response& res, int64_t failedBefore) {
  const Seen& s = seen();
  const int64_t failed = agent::http::ThirdPartFailedNum.load() - failedBefore;
  tessal3::TransferRequest batch;
  if (!decodes(body, &batch, form::JsonNulls::kEmptyMessage)) {
    Json reply = replyObject("\"/upload\"", res, {});
    checkRefusal("\"/upload\"", reply, "Invalid data Format", rpc::InvalidDataFormat);
    fuzz::FuzzCheck(s.uploads == 0 && failed == 0,
                    "\"/upload\": an undecodable body sent or counted");
    return;
  }
  const std::optional<Refusal> refusal = relayRefusal(batch);
  if (!refusal.has_value() && answer() == 0) {
    // The send's own result, as it returned it.
    fuzz::FuzzCheck(res.status == 400 && res.body == failedUpload().ToJson(),
                    "\"/upload\": a failed send not answered with its upload result");
  } else {
    Json reply = replyObject("\"/upload\"", res, {"Total", "SessionId"});
    fuzz::FuzzCheck(reply.contains("Total") && reply["Total"] == batch.metricvalues_size(),
                    "\"/upload\": \"Total\" is not the number of values");
    std::string session;
    form::AppendJsonString(batch.sessionid(), &session);
    fuzz::FuzzCheck(reply.contains("SessionId") && reply["SessionId"] == Json::parse(session),
                    "\"/upload\": \"SessionId\" is not the one received");
    if (refusal.has_value()) {
      checkRefusal("\"/upload\"", reply, refusal->message.c_str(), refusal->retCode);
    } else {
      checkRefusal("\"/upload\"", reply, "ok", rpc::OK);
    }
  }
  if (refusal.has_value()) {
    fuzz::FuzzCheck(s.uploads == 0, "\"/upload\": a refused batch was sent");
    fuzz::FuzzCheck(failed == (refusal->retCode == rpc::InvalidTimeStamp ? 1 : 0),
                    "\"/upload\": a refusal counted other than only a time stamp's");
    return;
  }
  fuzz::FuzzCheck(s.uploads == 1 && s.retry == 0, "\"/upload\": a checked batch not sent once");
  fuzz::FuzzCheck(failed == (answer() == 0 ? 1 : 0),
                  "\"/upload\": a failed send not counted once, or a sent batch counted");
  batch.set_ip(std::string(kIp) + "-minihost");
  fuzz::FuzzCheck(s.batch.SerializeAsString() == batch.SerializeAsString(),
                  "\"/upload\": the batch sent is not the one received with the relay's Ip");
}

void checkHeartbeat(const std::string& body, const agent::http::Response& res) {
  const Seen& s = seen();
  Json reply = replyObject("\"/heartbeat\"", res, {});
  tessal3::HeartbeatAliveRequest hb;
  if (!decodes(body, &hb)) {
    checkRefusal("\"/heartbeat\"", reply, "Invalid data Format", rpc::InvalidDataFormat);
    fuzz::FuzzCheck(s.heartbeats == 0, "\"/heartbeat\": an undecodable body reported");
    return;
  }
  fuzz::FuzzCheck(s.heartbeats == 1, "\"/heartbeat\": a decoded body not reported once");
  fuzz::FuzzCheck(s.count == hb.count() && s.ip == std::string(kIp) + "-mini",
                  "\"/heartbeat\": reported with another count or identity");
  if (answer() == 0) {
    checkRefusal("\"/heartbeat\"", reply, "Invalid data Format", rpc::InvalidHeartbeat);
  } else {
    checkRefusal("\"/heartbeat\"", reply, "ok", rpc::OK);
  }
}

void checkProcess(const std::string& body, const agent::http::Response& res) {
  const Seen& s = seen();
  Json reply = replyObject("\"/process\"", res, {"Port", "Process"});
  tessal3::AgentHeartbeatRequest probe;
  if (!decodes(body, &probe)) {
    checkRefusal("\"/process\"", reply, "Invalid data Format", rpc::InvalidDataFormat);
    fuzz::FuzzCheck(s.plugins == 0, "\"/process\": an undecodable body asked for");
    return;
  }
  fuzz::FuzzCheck(s.plugins == 1 && s.ip == std::string(kIp) + "-mini",
                  "\"/process\": not asked once for the identity ip-mini");
  if (answer() == 0) {
    checkRefusal("\"/process\"", reply, "Invalid data Format", rpc::InvalidHeartbeat);
    return;
  }
  checkRefusal("\"/process\"", reply, "ok", rpc::OK);
  const tessal3::MonitorItemsResponse items = itemsAnswer(answer());
  Json ports = nullptr;
  for (uint32_t p : items.monitorports()) ports.push_back(p);
  Json processes = nullptr;
  for (const auto& p : items.monitorprocesses()) {
    Json one = Json::object();
    if (!p.processname().empty()) one["ProcessName"] = p.processname();
    if (p.processtype() != 0) one["ProcessType"] = p.processtype();
    processes.push_back(one);
  }
  fuzz::FuzzCheck(reply.contains("Port") && reply["Port"] == ports,
                  "\"/process\": \"Port\" is not the answer's ports");
  fuzz::FuzzCheck(reply.contains("Process") && reply["Process"] == processes,
                  "\"/process\": \"Process\" is not the answer's processes");
}

void checkKlog(const agent::http::Response& res) {
  const Seen& s = seen();
  Json reply = replyObject("\"/klog\"", res, {"DataSet"});
  fuzz::FuzzCheck(s.klogs == 1 && s.ip == "minihost",
                  "\"/klog\": not asked once for the identity minihost");
  if (answer() == 0) {
    checkRefusal("\"/klog\"", reply, "Error data", rpc::ErrorData);
    return;
  }
  checkRefusal("\"/klog\"", reply, "ok", rpc::OK);
  auto whole = form::ToJson(klogAnswer(answer()));
  fuzz::FuzzCheck(whole.ok(), "\"/klog\": the answer cannot be written");
  fuzz::FuzzCheck(reply.contains("DataSet") && reply["DataSet"] == Json::parse(*whole),
                  "\"/klog\": \"DataSet\" is not the whole answer");
}

}  // namespace

// The body of a batch made of NUL-parted fields: the session, then per value
// metric, endpoint, tags and the time stamp's decimal text (a value's
// missing fields stay out of its object).
std::string batchBody(std::string_view fields) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = fields.find('\0', start);
    parts.push_back(fields.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string body = "{\"Token\":\"tk\",\"SessionId\":";
  form::AppendJsonString(parts[0], &body);
  body += ",\"MetricValues\":[";
  static constexpr const char* kFields[] = {"Metric", "Endpoint", "Tags", "Timestamp"};
  for (size_t i = 1; i < parts.size(); i += 4) {
    if (i > 1) body += ',';
    body += "{\"Value\":1.5";
    for (size_t f = 0; f < 4 && i + f < parts.size(); ++f) {
      body += ",\"";
      body += kFields[f];
      body += "\":";
      if (f < 3) {
        form::AppendJsonString(parts[i + f], &body);
      } else {
        const std::string text(parts[i + f]);
        body += std::to_string(std::strtoll(text.c_str(), nullptr, 10));
      }
    }
    body += '}';
  }
  body += "]}";
  return body;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal is logged; the log goes to a folder of its own that is
  // emptied now and then, so that a long hunt does not fill the disk.
  fuzz::StartLogger("fuzz_relay", "relay_");
  agent::config::Write([](agent::config::GlobalConfig& c) { c.Ip = kIp; });
  install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::EmptyLogDir();
  seen() = Seen();
  answer() = ((data[0] & 0x7f) / 4) % kAnswers;
  agent::http::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 4 == 0 && (data[0] & 0x80) != 0) req.body = batchBody(req.body);
  agent::http::Response res;
  const int64_t failedBefore = agent::http::ThirdPartFailedNum.load();
  switch (data[0] % 4) {
    case 0:
      req.path = "/upload";
      agent::http::Upload4MiniHost(req, res);
      checkUpload(req.body, res, failedBefore);
      break;
    case 1:
      req.path = "/heartbeat";
      agent::http::Heartbeat4MiniHost(req, res);
      checkHeartbeat(req.body, res);
      break;
    case 2:
      req.path = "/process";
      agent::http::ProcessCollectTask4MiniHost(req, res);
      checkProcess(req.body, res);
      break;
    default:
      req.path = "/klog";
      agent::http::KLogConfMiniHost(req, res);
      checkKlog(res);
      break;
  }
  if (data[0] % 4 != 0) {
    fuzz::FuzzCheck(agent::http::ThirdPartFailedNum.load() == failedBefore,
                    "a refusal of a route other than \"/upload\" counted");
  }
  return 0;
}
