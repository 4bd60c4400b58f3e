/*
 * Relays a third-party upload batch to the transfer service over a one-off channel, sending it
 * either to the primary service or to the gray instance. One relay routine handles both; a Road
 * value carries the log tag, the gray flag and the atomic counters that road updates. The relay
 * fills a result map step by step: it resolves the address from configuration or the name service,
 * dials, fills in a missing ip and session id, checks the token, makes the call, then records
 * counters and classifies the invalid count. Every early exit keeps the keys set so far and sets
 * the error.
 */
#include "agent/grpc/third_part.h"

#include <grpcpp/client_context.h>

#include <string>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/log_records.h"
#include "agent/grpc/status.h"
#include "agent/grpc/unary_call.h"
#include "agent/grpc/uuid.h"
#include "common/base/strfmt.h"
#include "message/tessal3/text.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"

namespace agent::rpc {

namespace log = quillon::log;

namespace {

struct Settings {
  std::string addr;
  int64_t timeout = 0;
  std::string ip;
};

// Configuration is read once per relay, so the address, deadline and ip used by one call agree
// with each other.
Settings readSettings() {
  return config::Read([](const config::GlobalConfig& c) {
    return Settings{c.Transfer.Addr, c.Transfer.Timeout, c.Ip};
  });
}

std::string instanceAddr(const std::string& shortname) {
  auto inst = quillon::nameservice::GetInstance(shortname);
  // No instance yields "", which relay treats as a lookup failure.
  if (!inst.has_value()) return "";
  return inst->ip + ":" + std::to_string(inst->port);
}

// What differs between the primary and the gray relay.
struct Road {
  const char* tag;  // "[grpc][ThirdPartUpdate]"
  bool gray;
  // These are references to process-wide counters, so building a Road copies no counter.
  std::atomic<int64_t>& success;
  std::atomic<int64_t>& invalidPoints;
  std::atomic<int64_t>& currentLatency;
  std::atomic<int64_t>& maxLatency;
};

Road primaryRoad() {
  return Road{"[grpc][ThirdPartUpdate]", false,
              ThirdPartSuccessNum,       ThirdPartInvalidPoints,
              ThirdPartCurrentLatency,   ThirdPartMaxLatency};
}

Road grayRoad() {
  return Road{"[grpc][ThirdPartGaryUpload]", true,
              ThirdPartGraySuccessNum,       ThirdPartGrayInvalidPoints,
              ThirdPartGrayCurrentLatency,   ThirdPartGrayMaxLatency};
}

UploadOutcome relay(const Road& road, tessal3::TransferRequest& req, int retry) {
  UploadOutcome out;
  UploadResult& res = out.result;
  const int64_t total = req.metricvalues_size();
  const std::string tag = road.tag;
  // Only the primary's result carries a result code.
  auto fail = [&](const common::Error& err, const std::string& message, int code) {
    res.Set("Message", message);
    if (!road.gray) res.Set("RetCode", static_cast<int64_t>(code));
    out.err = err;
  };

  res.Set("Total", total);
  // The roads use different key sets: the gray road starts with Invalid and SessionID, the primary
  // with Valid and SessionId.
  if (road.gray) {
    res.Set("Invalid", int64_t{0});
    res.Set("SessionID", req.sessionid());
  } else {
    res.Set("Valid", int64_t{0});
    res.Set("SessionId", req.sessionid());
  }
  // An empty batch returns with no error and without contacting any service; on the gray road, the
  // result then holds only Total, Invalid and SessionID.
  if (total == 0) {
    if (!road.gray) {
      res.Set("Message", "empty point");
      res.Set("RetCode", static_cast<int64_t>(EmptyPoint));
    }
    return out;
  }

  Settings s = readSettings();
  std::string addr;
  if (road.gray) {
    addr = instanceAddr("transfergray");
  } else {
    // A configured transfer address overrides the name-service lookup, but only on the primary
    // road.
    addr = s.addr.empty() ? instanceAddr("transferns") : s.addr;
  }
  if (addr.empty()) {
    if (road.gray) {
      log::ERROR(tag + " get transfer addr from zk failed");
      fail(common::Error("get UpdateGary addr from zk failed"), "get transfer addr from zk failed",
           GetZKFailed);
    } else {
      log::ERROR(tag + " get transfer addr from zk failed:");
      fail(common::Error("get transfer addr from zk failed"), "get transfer addr from zk failed",
           GetZKFailed);
    }
    return out;
  }

  auto channel = DialSingle(addr);
  if (!channel.ok()) {
    log::ERRORF(tag + " connection to transfer %s failed: %s", addr, channel.error());
    fail(channel.error(), channel.error().message(), FailToConnectTransfer);
    return out;
  }
  // The context and the channel go out of scope on every way out below, which
  // releases the deadline and closes the connection.
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineAfter(s.timeout));
  // A missing ip and session id are written into the caller's request, so a retry with the same
  // request reuses them.
  if (req.ip().empty()) req.set_ip(s.ip);
  if (req.sessionid().empty()) req.set_sessionid(NewUUID());

  // The token is checked only after the dial and the filling-in above, so a rejected request still
  // carries the filled-in ip and session id.
  if (req.token().empty()) {
    log::ERROR(tag + " Third part request token is empty");
    fail(common::Error("Third part request token is empty"), "Third part request token is empty",
         TokenEmpty);
    return out;
  }
  // Logged only on the first attempt, so retries of the same batch add no further request lines.
  if (retry == 0 && log::Enabled(log::kInfo)) {
    // One buffer for the whole line: the batch's text is a few hundred
    // kilobytes.
    std::string line = tag + " request to transfer: " + addr + ",body: ";
    message::tessal3::AppendLogText(req, &line);
    log::Output(log::kInfo, std::move(line));
  }

  tessal3::TransferResponse rsp;
  grpc::Status st = CallUnary(*channel, kTransferUpdateMethod, &ctx, req, &rsp);
  if (!st.ok()) {
    common::Error err = StatusError(st);
    log::ERRORF(tag + " sender to transfer: %s failed: %s", addr, err);
    fail(err, err.message(), FailToTransfer);
    return out;
  }

  // Success counts every point sent, including points the service reports as invalid.
  road.success.fetch_add(total);
  road.currentLatency.store(rsp.latency());
  RaiseMax(road.maxLatency, rsp.latency());
  if (log::Enabled(log::kInfo)) {
    log::INFOF(tag + " response from transfer: %s,body: %s", addr, formatTransferResponse(rsp));
  }

  const int64_t invalid = rsp.invalid();
  // An invalid count of zero or below means the whole batch was accepted, and the invalid counter
  // is left untouched.
  if (invalid < 1) {
    res.Set("Valid", total);
    return out;
  }
  road.invalidPoints.store(invalid);
  res.Set("Invalid", invalid);
  // E.g. total 100 with invalid 100 fails with "points total:100,invalid num:100" and
  // AllInvalidPoint, while total 100 with invalid 30 goes on to set Valid to 70 with no error.
  if (invalid == total) {
    // The gray relay words its message with the service's own total.
    std::string message =
        common::Sprintf("points total:%d,invalid num:%d", road.gray ? rsp.total() : total, invalid);
    fail(common::Error(message), message, AllInvalidPoint);
    return out;
  }
  res.Set("Valid", total - invalid);
  // A partial rejection reports the service's own total on both roads and sets no error.
  res.Set("Message", common::Sprintf("points total:%d,invalid num:%d", rsp.total(), invalid));
  return out;
}

}  // namespace

UploadOutcome ThirdPartUpload(tessal3::TransferRequest& req, int retry) {
  return relay(primaryRoad(), req, retry);
}

UploadOutcome ThirdPartGaryUpload(tessal3::TransferRequest& req, int retry) {
  return relay(grayRoad(), req, retry);
}

}  // namespace agent::rpc
