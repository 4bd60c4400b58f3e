/*
 * Sends batches of metric values to a transfer service, one unary gRPC call per function, and
 * reports only an error or none. Each call reads its settings once, takes the address from
 * `transfer.addr` or the name service, and builds a request head with a fresh identifier, the
 * configured `ip` and the token. Update borrows a pooled connection that HandBack returns on every
 * exit, while UpdateGary and StringUpdate dial a connection of their own. Values are encoded
 * straight into wire form, and only Update adds to the transfer counters after an OK answer.
 */
#include "agent/grpc/transfer.h"

#include <grpcpp/client_context.h>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/log_records.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/request_encoding.h"
#include "agent/grpc/status.h"
#include "agent/grpc/unary_call.h"
#include "agent/grpc/uuid.h"
#include "message/tessal3/text.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"

namespace agent::rpc {

namespace log = quillon::log;

namespace {

// A copy of the four configuration fields taken in one Read, so the whole call works from one view
// even if the configuration is rewritten meanwhile.
struct Settings {
  std::string addr;
  int64_t timeout = 0;
  std::string ip;
  std::string token;
};

Settings readSettings() {
  return config::Read([](const config::GlobalConfig& c) {
    return Settings{c.Transfer.Addr, c.Transfer.Timeout, c.Ip, c.Transfer.Token};
  });
}

// The address of an instance of `shortname`, or "" when it has none (the
// name service logs why).
std::string instanceAddr(const std::string& shortname) {
  auto inst = quillon::nameservice::GetInstance(shortname);
  if (!inst) return "";
  // For host h and port 8080 the result is "h:8080".
  return inst->ip + ":" + std::to_string(inst->port);
}

// A new head for every call: a fresh UUID as the session identifier, then the configured ip and
// token.
RequestHead newHead(const Settings& s) { return RequestHead{NewUUID(), s.ip, s.token}; }

// The INFO line "<tag> request to transfer: <addr>,body: <request>" of a
// batch, written once into one buffer that the logger takes as it is: the
// request text is a few hundred kilobytes.
template <class Values>
void logBatchRequest(std::string_view tag, std::string_view addr, const RequestHead& head,
                     const Values& value) {
  std::string line;
  line.append(tag).append(" request to transfer: ").append(addr).append(",body: ");
  message::tessal3::AppendTransferRequestLogText(head.sessionId, head.ip, value, head.token, &line);
  // Moved so that the logger takes the large buffer without a copy.
  log::Output(log::kInfo, std::move(line));
}

// The request as a message, for its log line only.
template <class Request, class Values>
Request requestMessage(const RequestHead& head, const Values& value) {
  Request req;
  req.set_sessionid(head.sessionId);
  req.set_ip(head.ip);
  // Reserved up front so a batch of n values grows the field once; protobuf counts sizes as int.
  req.mutable_metricvalues()->Reserve(static_cast<int>(value.size()));
  for (const auto& v : value) *req.add_metricvalues() = v;
  req.set_token(head.token);
  return req;
}

const std::string kStringUpdateMethod = "/tessal3.Transfer/StringUpdate";

// Hands a pooled connection back on every way out of Update, after the call
// context (declared later) has been released.
struct HandBack {
  std::shared_ptr<GrpcConn> g;
  ~HandBack() { g->Close(); }
};

// Update and UpdateGary for either list of values.
template <class Values>
common::Error update(const Values& value, int retry) {
  // An empty list succeeds before the configuration, the name service or the pool is touched, so
  // nothing is sent and no counter moves.
  if (value.empty()) return {};
  Settings s = readSettings();
  // A configured `transfer.addr` always wins; the name service is asked only when it is empty.
  std::string addr = s.addr.empty() ? instanceAddr("transferns") : s.addr;
  if (addr.empty()) {
    log::ERROR("[grpc][Update] get transfer addr from zk failed:");
    return common::Error("get transfer addr from zk failed");
  }
  PooledConn got = GGrpcCache().GetOneConn(addr);
  // The pool may answer with the address of a connection it already held; log lines name that
  // address, else the one asked for.
  const std::string& logAddr = got.existedAddr.empty() ? addr : got.existedAddr;
  if (!got.err.ok()) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:%s, error:%s\n", logAddr, got.err);
    return got.err;
  }
  // Counted only when the pool had to make a new connection, not on reuse.
  if (got.isNewCreated) CountTransferConnCreated();
  HandBack handBack{got.gConn};
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineAfter(s.timeout));
  RequestHead head = newHead(s);
  // Only a first attempt logs the body, so retries of one batch don't repeat the large line; the
  // Enabled check skips building the text when INFO is off.
  if (retry == 0 && log::Enabled(log::kInfo))
    logBatchRequest("[grpc][Update]", logAddr, head, value);
  tessal3::TransferResponse rsp;
  grpc::Status st =
      CallUnary(got.gConn->C, kTransferUpdateMethod, &ctx, EncodeRequest(head, value), &rsp);
  if (!st.ok()) {
    common::Error err = StatusError(st);
    log::ERRORF("[grpc][Update] sender to transfer: %s failed: %s", logAddr, err);
    return err;
  }
  // Reached only on an OK status: the success count grows by the number of values sent (a batch of
  // 500 adds 500), the latest latency is stored and the maximum raised if exceeded.
  TransferSuccessNum.fetch_add(static_cast<int64_t>(value.size()));
  TransferCurrentLatency.store(rsp.latency());
  RaiseMax(TransferMaxLatency, rsp.latency());
  if (log::Enabled(log::kInfo)) {
    log::INFOF("[grpc][Update] response from transfer: %s,body: %s", logAddr,
               formatTransferResponse(rsp));
  }
  return {};
}

template <class Values>
common::Error updateGary(const Values& value) {
  Settings s = readSettings();
  // Always the name service; a configured transfer address plays no part here.
  std::string addr = instanceAddr("transfergray");
  if (addr.empty()) {
    log::ERROR("[grpc][UpdateGary] get transfer addr from zk failed:");
    return common::Error("get UpdateGary addr from zk failed");
  }
  // A connection made for this one call and dropped when the channel goes out of scope.
  auto channel = DialSingle(addr);
  if (!channel.ok()) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer %s failed: %s", addr, channel.error());
    return channel.error();
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineAfter(s.timeout));
  RequestHead head = newHead(s);
  // Logged on every call when INFO is on, since there is no attempt number here.
  if (log::Enabled(log::kInfo)) logBatchRequest("[grpc][UpdateGary]", addr, head, value);
  tessal3::TransferResponse rsp;
  grpc::Status st =
      CallUnary(*channel, kTransferUpdateMethod, &ctx, EncodeRequest(head, value), &rsp);
  if (!st.ok()) {
    common::Error err = StatusError(st);
    log::ERRORF("[grpc][UpdateGary] sender to transfer: %s failed: %s", addr, err);
    return err;
  }
  if (log::Enabled(log::kInfo)) {
    log::INFOF("[grpc][UpdateGary] response from transfer: %s,body: %s", addr,
               formatTransferResponse(rsp));
  }
  return {};
}

}  // namespace

// A plain overload for the vector, so that a braced list resolves here rather than to the
// template.
common::Error Update(const std::vector<MetricValue>& value, int retry) {
  return update(value, retry);
}

template <RequestValues Values>
common::Error Update(const Values& value, int retry) {
  return update(value, retry);
}

// Explicit instantiation, so that other files can call the repeated-field form whose body lives
// only here.
template common::Error Update(const google::protobuf::RepeatedPtrField<MetricValue>& value,
                              int retry);

common::Error UpdateGary(const std::vector<MetricValue>& value) { return updateGary(value); }

template <RequestValues Values>
common::Error UpdateGary(const Values& value) {
  return updateGary(value);
}

template common::Error UpdateGary(const google::protobuf::RepeatedPtrField<MetricValue>& value);

// Same address choice as Update, but over a connection of its own, with a string response type and
// no counters.
common::Error StringUpdate(const std::vector<StringMetricValue>& value) {
  Settings s = readSettings();
  std::string addr = s.addr.empty() ? instanceAddr("transferns") : s.addr;
  if (addr.empty()) {
    log::ERROR("[grpc][StringUpdate] get transfer addr from zk failed:");
    return common::Error("get transfer addr from zk failed");
  }
  auto channel = DialSingle(addr);
  if (!channel.ok()) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer %s failed: %s", addr, channel.error());
    return channel.error();
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(DeadlineAfter(s.timeout));
  RequestHead head = newHead(s);
  // The message copy is made only inside this check, so it costs nothing when INFO is off.
  if (log::Enabled(log::kInfo)) {
    log::INFOF(
        "[grpc][StringUpdate] request to transfer: %s,body: %s", addr,
        formatTransferStringRequest(requestMessage<tessal3::TransferStringRequest>(head, value)));
  }
  tessal3::TransferStringResponse rsp;
  grpc::Status st =
      CallUnary(*channel, kStringUpdateMethod, &ctx, EncodeRequest(head, value), &rsp);
  if (!st.ok()) {
    common::Error err = StatusError(st);
    log::ERRORF("[grpc][StringUpdate] sender to transfer: %s failed: %s", addr, err);
    return err;
  }
  if (log::Enabled(log::kInfo)) {
    log::INFOF("[grpc][StringUpdate] response from transfer: %s,body: %s", addr,
               formatTransferStringResponse(rsp));
  }
  return {};
}

}  // namespace agent::rpc
