/*
 * Converts heartbeat-service responses into the agent's own records and writes those records as
 * compact JSON by hand, with keys in a fixed order. key and member append a quoted name, a colon,
 * and then either a quoted string or a decimal integer.
 */
#include "agent/grpc/heartbeat_records.h"

#include <string_view>

#include "message/tessal3/json.h"

namespace agent::rpc {

namespace {

using message::tessal3::AppendJsonString;

void key(std::string* out, std::string_view name) {
  AppendJsonString(name, out);
  *out += ':';
}

void member(std::string* out, std::string_view name, std::string_view text) {
  key(out, name);
  AppendJsonString(text, out);
}

// Integers go out through std::to_string, e.g. Count 7 gives "Count":7.
void member(std::string* out, std::string_view name, int64_t n) {
  key(out, name);
  *out += std::to_string(n);
}

}  // namespace

klogResponse formatKlogResponse(const tessal3::KernelLogConfResponse& rsp) {
  klogResponse out;
  // Reserving the rule count avoids reallocations while copying.
  out.Items.reserve(static_cast<size_t>(rsp.klogconfs_size()));
  for (const auto& c : rsp.klogconfs()) {
    out.Items.push_back(config::KlogConf{c.id(), c.name(), c.content(), c.shortname()});
  }
  out.SessionId = rsp.sessionid();
  return out;
}

agentAliveResponse formatAliveResponse(const tessal3::HeartbeatAliveResponse& rsp) {
  return agentAliveResponse{rsp.ip(), rsp.count(), rsp.timestamp()};
}

std::string ToJson(const agentAliveResponse& r) {
  std::string out = "{";
  member(&out, "Ip", r.Ip);
  out += ',';
  member(&out, "Count", r.Count);
  out += ',';
  member(&out, "TimeStamp", r.TimeStamp);
  out += '}';
  return out;
}

std::string ToJson(const klogResponse& r) {
  std::string out = "{";
  key(&out, "Items");
  out += '[';
  // first suppresses the comma before the first element, so an empty Items list gives "Items":[].
  bool first = true;
  for (const auto& c : r.Items) {
    if (!first) out += ',';
    first = false;
    out += '{';
    member(&out, "Id", c.Id);
    out += ',';
    member(&out, "Name", c.Name);
    out += ',';
    member(&out, "Content", c.Content);
    out += ',';
    member(&out, "ShortName", c.ShortName);
    out += '}';
  }
  out += "],";
  member(&out, "SessionId", r.SessionId);
  out += '}';
  return out;
}

}  // namespace agent::rpc
