// The JSON bodies of the heartbeat calls' response log lines.
//
// Both records are written with every member present, in this order:
//   agentAliveResponse: {"Ip":"...","Count":N,"TimeStamp":N}
//   klogResponse: {"Items":[{"Id":N,"Name":"...","Content":"...",
//                  "ShortName":"..."},...],"SessionId":"..."}, "Items" being
//                  [] when the answer holds no rule.
// Texts are escaped as in the protocol's JSON form. Pure functions and plain
// values, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/toolkits/sys/klog/rule_cache.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

struct agentAliveResponse {
  std::string Ip;
  int64_t Count = 0;
  int64_t TimeStamp = 0;
};

struct klogResponse {
  std::vector<config::KlogConf> Items;
  std::string SessionId;
};

// The rules in order without their ModifyTime, and the SessionId.
klogResponse formatKlogResponse(const tessal3::KernelLogConfResponse& rsp);

agentAliveResponse formatAliveResponse(const tessal3::HeartbeatAliveResponse& rsp);

std::string ToJson(const agentAliveResponse& r);
std::string ToJson(const klogResponse& r);

}  // namespace agent::rpc
