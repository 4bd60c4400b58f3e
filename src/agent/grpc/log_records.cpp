/*
 * Builds the JSON log bodies of transfer responses and string requests by appending members one at
 * a time to a string, escaping every name and text through the protocol's JSON string writer. Both
 * response formatters share one template, since both message types offer the same five accessors.
 * The request formatter writes the head fields and then one object per metric value.
 */
#include "agent/grpc/log_records.h"

#include <string_view>

#include "message/tessal3/json.h"

namespace agent::rpc {

namespace {

using message::tessal3::AppendJsonString;

// Writes "name":"text" with both sides escaped; the caller adds the commas and braces between
// members.
void member(std::string* out, std::string_view name, std::string_view text) {
  AppendJsonString(name, out);
  *out += ':';
  AppendJsonString(text, out);
}

// Integers are written bare with std::to_string, so -5 comes out as -5 with no quotes around it.
void member(std::string* out, std::string_view name, int64_t n) {
  AppendJsonString(name, out);
  *out += ':';
  *out += std::to_string(n);
}

template <class R>
std::string response(const R& rsp) {
  std::string out = "{";
  member(&out, "Total", rsp.total());
  out += ',';
  member(&out, "Invalid", rsp.invalid());
  out += ',';
  member(&out, "Latency", rsp.latency());
  out += ',';
  member(&out, "Message", rsp.message());
  out += ',';
  member(&out, "SessionId", rsp.sessionid());
  out += '}';
  return out;
}

}  // namespace

std::string formatTransferResponse(const tessal3::TransferResponse& rsp) { return response(rsp); }

std::string formatTransferStringResponse(const tessal3::TransferStringResponse& rsp) {
  return response(rsp);
}

std::string formatTransferStringRequest(const tessal3::TransferStringRequest& req) {
  std::string out = "{";
  member(&out, "sessionid", req.sessionid());
  out += ',';
  member(&out, "ip", req.ip());
  out += ",\"metricvalues\":[";
  // first keeps the comma off the first element, so an empty list leaves exactly "[]".
  bool first = true;
  for (const auto& v : req.metricvalues()) {
    if (!first) out += ',';
    first = false;
    out += '{';
    member(&out, "metric", v.metric());
    out += ',';
    member(&out, "endpoint", v.endpoint());
    out += ',';
    member(&out, "tags", v.tags());
    out += ',';
    // value goes through the text overload and comes out quoted, while timestamp below is written
    // as a bare number.
    member(&out, "value", v.value());
    out += ',';
    member(&out, "timestamp", v.timestamp());
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace agent::rpc
