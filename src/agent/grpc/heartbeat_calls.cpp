/*
 * Implements the four heartbeat-service calls on one template, callHbs. Each public function
 * builds its request, takes its log formats from a static Lines table and passes a lambda that
 * invokes the stub, plus two renderers for the logged request and response. callHbs takes a pooled
 * connection, sets the deadline, stamps a fresh identifier as session id, checks the deadline,
 * makes the call, logs the outcome and closes the connection before returning.
 */
#include "agent/grpc/heartbeat_calls.h"

#include <grpcpp/client_context.h>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/heartbeat_records.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/status.h"
#include "agent/grpc/uuid.h"
#include "common/base/clock.h"
#include "message/tessal3/json.h"
#include "message/tessal3/text.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace agent::rpc {

namespace log = quillon::log;

namespace {

using Stub = tessal3::HeartBeater::Stub;

// The log lines of one operation; each takes the connection's address first
// (the failure line of a version report takes the error alone).
struct Lines {
  const char* connectFailed;  // address, error
  const char* request;        // address, request
  // This is the log level of the response line: ReportVersion logs its response only at debug, the
  // other calls at info.
  int responseLevel;
  const char* response;  // address, response
  const char* failed;    // address, error (or the error alone)
  // This is false only for ReportVersion, whose failure format has a single %s for the error.
  bool failedWithAddr;
  const char* noRequestId;  // error
};

// One attempt: a pooled connection, a call context under the configured
// deadline, a fresh request identifier, the call and its log lines. The
// connection goes back to the pool on both outcomes, after the context.
template <class Rsp, class Req, class Invoke, class RenderReq, class RenderRsp>
common::Result<Rsp> callHbs(const Lines& lines, Req req, Invoke invoke, RenderReq renderReq,
                            RenderRsp renderRsp) {
  // The timeout is read fresh on each call, so a configuration value seen by config::Read applies
  // from the next call on.
  const int64_t timeout =
      config::Read([](const config::GlobalConfig& c) { return c.Heartbeat.Timeout; });
  // A failed get still carries the address that was tried, for the log line.
  PooledHbsConn got = HbsGrpcCache().GetOneHbsConn();
  if (!got.err.ok()) {
    log::ERRORF(lines.connectFailed, got.addr, got.err);
    return got.err;
  }
  // The shared_ptr copy keeps the connection alive through the call and the Close below.
  const std::shared_ptr<GrpcConn> conn = got.gConn;
  common::Error err;
  Rsp rsp;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(timeout));
    // The connection is counted as soon as a new one is handed out, even if the call below fails
    // or never goes out.
    if (got.isNewCreated) CountHbsConnCreated();
    auto id = TryNewUUID();
    if (!id.ok()) {
      // No request goes out without its identifier.
      err = id.error();
      log::ERRORF(lines.noRequestId, err);
    } else {
      req.set_sessionid(*id);
      if (log::Enabled(log::kDebug)) log::DEBUGF(lines.request, conn->addr, renderReq(req));
      // A deadline already passed (e.g. heartbeat.timeout 0 or less) becomes DEADLINE_EXCEEDED
      // here, and nothing is sent.
      grpc::Status st = ExpiredDeadline(ctx);
      if (st.ok()) {
        Stub stub(conn->C);
        st = invoke(stub, &ctx, req, &rsp);
      }
      // Both a deadline refusal and a failed call take the failure log path below.
      err = StatusError(st);
      if (!err.ok()) {
        if (lines.failedWithAddr) {
          log::ERRORF(lines.failed, conn->addr, err);
        } else {
          log::ERRORF(lines.failed, err);
        }
      } else if (log::Enabled(lines.responseLevel)) {
        log::Output(lines.responseLevel,
                    common::Sprintf(lines.response, conn->addr, renderRsp(rsp)));
      }
    }
  }
  // Close runs on success and on failure alike, including when no identifier could be made.
  conn->Close();
  // On failure rsp is dropped, so callers never see a partial response.
  if (!err.ok()) return err;
  return rsp;
}

// The JSON form of a request for its log line; these requests hold no
// floating-point field, so writing them cannot fail.
std::string requestJson(const google::protobuf::Message& req) {
  // An error from ToJson gives an empty body in the log line instead of failing the call.
  auto json = message::tessal3::ToJson(req);
  return json.ok() ? *json : std::string();
}

// This is the text rendering that MinePlugins and ReportVersion use for both the request and the
// response.
std::string text(const google::protobuf::Message& m) { return message::tessal3::LogText(m); }

}  // namespace

// One MonitorItems call with only the ip set; the request and the response are both logged in text
// form.
common::Result<tessal3::MonitorItemsResponse> MinePlugins(const std::string& ip) {
  static constexpr Lines lines{
      "[grpc][MinePlugins] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][MinePlugins] request to hbs %s,body: %s",
      log::kInfo,
      "[grpc][MinePlugins] response from hbs %s,body: %s",
      "[grpc][MinePlugins] sync my plugins from hbs %s failed: %s",
      true,
      "[grpc][MinePlugins] make request id failed: %s",
  };
  tessal3::MonitorItemsRequest req;
  req.set_ip(ip);
  return callHbs<tessal3::MonitorItemsResponse>(
      lines, std::move(req),
      [](Stub& s, grpc::ClientContext* ctx, const tessal3::MonitorItemsRequest& r,
         tessal3::MonitorItemsResponse* rsp) { return s.MonitorItems(ctx, r, rsp); },
      text, text);
}

common::Result<tessal3::HeartbeatAliveResponse> MineHeartbeatAlive(int64_t count,
                                                                   const std::string& ip) {
  static constexpr Lines lines{
      "[grpc][MineHeartbeatAlive] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][MineHeartbeatAlive] request to hbs %s,body: %s",
      log::kInfo,
      "[grpc][MineHeartbeatAlive] response from hbs %s,body: %s",
      "[grpc][MineHeartbeatAlive]get response from hbs %s failed: %s",
      true,
      "[grpc][MineHeartbeatAlive] make request id failed: %s",
  };
  tessal3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  // The request carries the current Unix time and the caller's count; the response is logged as
  // the reduced JSON of formatAliveResponse.
  req.set_timestamp(common::UnixNow());
  req.set_count(count);
  return callHbs<tessal3::HeartbeatAliveResponse>(
      lines, std::move(req),
      [](Stub& s, grpc::ClientContext* ctx, const tessal3::HeartbeatAliveRequest& r,
         tessal3::HeartbeatAliveResponse* rsp) { return s.HeartbeatAlive(ctx, r, rsp); },
      requestJson,
      [](const tessal3::HeartbeatAliveResponse& r) { return ToJson(formatAliveResponse(r)); });
}

// The request has the ip and the current time; the response is logged as JSON with each rule's id,
// name, content and short name, plus the session id.
common::Result<tessal3::KernelLogConfResponse> MineKernelLogKeywords(const std::string& ip) {
  static constexpr Lines lines{
      "[grpc][MineKernelLogKeywords] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][MineKernelLogKeywords] request to hbs %s,body: %s",
      log::kInfo,
      "[grpc][MineKernelLogKeywords] response from hbs %s,body: %s",
      "[grpc][MineKernelLogKeywords] get response from hbs %s failed: %s",
      true,
      "[grpc][MineKernelLogKeywords] make request id failed: %s",
  };
  tessal3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_timestamp(common::UnixNow());
  return callHbs<tessal3::KernelLogConfResponse>(
      lines, std::move(req),
      [](Stub& s, grpc::ClientContext* ctx, const tessal3::KernelLogConfRequest& r,
         tessal3::KernelLogConfResponse* rsp) { return s.KernelLogConf(ctx, r, rsp); },
      requestJson,
      [](const tessal3::KernelLogConfResponse& r) { return ToJson(formatKlogResponse(r)); });
}

common::Error ReportVersion(const std::string& ip, const std::string& version) {
  static constexpr Lines lines{
      "[grpc][ReportVersion] connect to hbs failed, add:%s, error:%s\n",
      "[grpc][ReportVersion] request to hbs %s,body: %s",
      log::kDebug,
      "[grpc][ReportVersion] response from hbs %s,body: %s",
      "[grpc][ReportVersion] failed: %s",
      false,
      "[grpc][ReportVersion] make request id failed: %s",
  };
  tessal3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  // Only the error is kept: a successful response's body is dropped after its debug log line.
  auto rsp = callHbs<tessal3::ReportVersionResponse>(
      lines, std::move(req),
      [](Stub& s, grpc::ClientContext* ctx, const tessal3::ReportVersionRequest& r,
         tessal3::ReportVersionResponse* out) { return s.ReportVersion(ctx, r, out); },
      text, text);
  return rsp.error();
}

}  // namespace agent::rpc
