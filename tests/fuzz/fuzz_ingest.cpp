// The ingest bodies of the local API: POST "/api/update" and "/api/upload".
//
// The first byte picks the route (even: "/api/update", odd: "/api/upload"),
// the rest is the request body, handed to the route's handler as the server
// would after reading it. No transfer address is configured and the name
// service holds no instance, so a body that passes the decoding and the
// checks reaches the send, which fails at once for want of an address: no
// connection is ever dialled.
//
// Beyond "no crash": the reply is 200 or 400; a 200 only for a body that
// decodes to no values (nothing to send); every 400 carries one of the
// route's own texts, and a send is only attempted (its "get transfer addr"
// failure) for a body whose values all pass the checks; "/api/upload"
// answers a JSON object whose "Message" and "RetCode" are those of the first
// refusal of the batch's checks, and those checks agree with their rules as
// written out again here.
#include <re2/re2.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/grpc/transfer.h"
#include "agent/grpc/upload_result.h"
#include "agent/http/ingest.h"
#include "agent/http/message.h"
#include "agent/http/upload_checks.h"
#include "fuzz_check.h"
#include "fuzz_log.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"

namespace {

using message::tessal3::JsonNulls;

constexpr std::string_view kNoAddr = "get transfer addr from zk failed";

template <class Values>
bool metricAndEndpointGiven(const Values& values) {
  for (const auto& v : values) {
    if (v.metric().empty() || v.endpoint().empty()) return false;
  }
  return true;
}

void checkUpdate(const std::string& body, const agent::http::Response& res) {
  std::vector<agent::rpc::MetricValue> numeric;
  std::vector<agent::rpc::StringMetricValue> strings;
  const bool isNumeric =
      message::tessal3::FromJsonArray(body, &numeric, nullptr, JsonNulls::kEmptyMessage).ok();
  const bool isText =
      !isNumeric &&
      message::tessal3::FromJsonArray(body, &strings, nullptr, JsonNulls::kEmptyMessage).ok();
  const size_t count = isNumeric ? numeric.size() : strings.size();
  const bool given = isNumeric ? metricAndEndpointGiven(numeric) : metricAndEndpointGiven(strings);

  if (res.status == 200) {
    fuzz::FuzzCheck(res.body == "success", "\"/api/update\": 200 without \"success\"");
    // Only the numeric send succeeds on an empty list without dialling.
    fuzz::FuzzCheck(isNumeric && count == 0, "\"/api/update\": 200 for values that need a send");
    return;
  }
  fuzz::FuzzCheck(res.status == 400, "\"/api/update\": a status other than 200 or 400");
  if (res.body == kNoAddr) {
    fuzz::FuzzCheck((isNumeric || isText) && given,
                    "\"/api/update\": a send attempted for a body that fails to decode or check");
    return;
  }
  if (res.body == "metric and endpoint is null") {
    fuzz::FuzzCheck((isNumeric || isText) && !given,
                    "\"/api/update\": \"metric and endpoint is null\" for values that have both");
    return;
  }
  fuzz::FuzzCheck(res.body == "value type is not float64 or string" ||
                      res.body == "value type is not unique,valid is float64 or string",
                  "\"/api/update\": a 400 with a text of no check");
  // A body that decodes one way or the other is never refused as undecodable.
  fuzz::FuzzCheck(!isNumeric, "\"/api/update\": numeric values refused as undecodable");
}

// The five checks of "/api/upload", written out here again so that a fault
// of the shared check code shows (the route itself calls that code): per
// value in order, the first of an empty metric or endpoint, an endpoint with
// a line feed or "|", a metric name that the pattern of the rule (run by RE2
// here, by a scan in the checks) does not match, a time stamp below 1, tags
// that are not empty and hold ":", hold no "=" or begin or end with their
// first "=".
bool metricNameOk(const std::string& name) {
  static const RE2& pattern = *new RE2("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return RE2::FullMatch(name, pattern);
}

std::optional<agent::http::UploadRefusal> localRefusal(const tessal3::TransferRequest& batch) {
  namespace rpc = agent::rpc;
  for (int i = 0; i < batch.metricvalues_size(); ++i) {
    const auto& v = batch.metricvalues(i);
    auto refuse = [i](const char* message, int code) {
      return std::optional<agent::http::UploadRefusal>({i, message, code});
    };
    if (v.metric().empty() || v.endpoint().empty()) {
      return refuse("metric or endpoint is null", rpc::EmptyParames);
    }
    for (char c : v.endpoint()) {
      if (c == '\n' || c == '|') {
        return refuse("Endpoint contains invalid character, /n or |", rpc::InvalidEndpoint);
      }
    }
    if (!metricNameOk(v.metric())) return refuse("metric invalid", rpc::InvalidMetric);
    if (v.timestamp() < 1) {
      return refuse("timestamp invalid, less than or equal zero", rpc::InvalidTimeStamp);
    }
    const std::string& tags = v.tags();
    const size_t eq = tags.find('=');
    if (!tags.empty() && (tags.find(':') != std::string::npos || eq == std::string::npos ||
                          eq == 0 || eq == tags.size() - 1)) {
      return refuse("tags invalid, not in a=b format", rpc::InvalidTagsFormat);
    }
  }
  return std::nullopt;
}

void checkUpload(const std::string& body, const agent::http::Response& res) {
  tessal3::TransferRequest batch;
  const bool decodes =
      message::tessal3::FromJson(body, &batch, nullptr, JsonNulls::kEmptyMessage).ok();
  auto refusal = decodes ? agent::http::CheckUploadBatch(batch, agent::http::UploadCheckSet::kLocal)
                         : std::nullopt;

  if (decodes) {
    const auto expected = localRefusal(batch);
    fuzz::FuzzCheck(expected.has_value() == refusal.has_value() &&
                        (!expected.has_value() || (expected->index == refusal->index &&
                                                   expected->message == refusal->message &&
                                                   expected->retCode == refusal->retCode)),
                    "\"/api/upload\": the checks disagree with their rules");
  }
  fuzz::FuzzCheck(res.status == 200 || res.status == 400,
                  "\"/api/upload\": a status other than 200 or 400");
  nlohmann::json reply = nlohmann::json::parse(res.body, nullptr, false);
  fuzz::FuzzCheck(reply.is_object(), "\"/api/upload\": the reply is no JSON object");
  fuzz::FuzzCheck(reply.contains("Message") && reply["Message"].is_string(),
                  "\"/api/upload\": the reply has no \"Message\"");
  const std::string message = reply["Message"].get<std::string>();
  if (!decodes) {
    fuzz::FuzzCheck(res.status == 400 && message == "Invalid data Format",
                    "\"/api/upload\": an undecodable body not refused as \"Invalid data Format\"");
    return;
  }
  if (refusal.has_value()) {
    fuzz::FuzzCheck(res.status == 400 && message == refusal->message,
                    "\"/api/upload\": another refusal than the checks' first");
    fuzz::FuzzCheck(reply.contains("RetCode") && reply["RetCode"] == refusal->retCode,
                    "\"/api/upload\": another result code than the checks' first refusal");
    return;
  }
  if (batch.metricvalues_size() == 0) {
    // Nothing to relay: no dial either.
    fuzz::FuzzCheck(res.status == 200, "\"/api/upload\": an empty batch refused");
    return;
  }
  fuzz::FuzzCheck(res.status == 400 && message == kNoAddr,
                  "\"/api/upload\": a checked batch was not stopped at the send");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The routes log every refused body; the log goes to a folder of its own
  // that is emptied now and then, so that a long hunt does not fill the disk.
  fuzz::StartLogger("fuzz_ingest", "ingest_");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::EmptyLogDir();
  agent::http::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  agent::http::Response res;
  if (data[0] % 2 == 0) {
    req.path = "/api/update";
    agent::http::ApiUpdate(req, res);
    checkUpdate(req.body, res);
  } else {
    req.path = "/api/upload";
    agent::http::ApiUpload(req, res);
    checkUpload(req.body, res);
  }
  return 0;
}
