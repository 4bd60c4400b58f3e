// The JSON bodies of the transfer calls' log lines.
//
// Responses are logged as their summary, every member always present, in
// this order: {"Total":N,"Invalid":N,"Latency":N,"Message":"...","SessionId":"..."}.
// A string request is logged as its summary without the access token:
// {"sessionid":"...","ip":"...","metricvalues":[{"metric":"...","endpoint":"...",
// "tags":"...","value":"...","timestamp":N},...]}, an empty list as [].
// Texts are escaped as in the protocol's JSON form ("<", ">", "&" as \u003c,
// \u003e, \u0026; invalid UTF-8 replaced). Pure functions, thread-safe.
#pragma once

#include <string>

#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

std::string formatTransferResponse(const tessal3::TransferResponse& rsp);
std::string formatTransferStringResponse(const tessal3::TransferStringResponse& rsp);
std::string formatTransferStringRequest(const tessal3::TransferStringRequest& req);

}  // namespace agent::rpc
