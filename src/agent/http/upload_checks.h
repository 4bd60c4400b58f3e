// The checks of an uploaded batch before it is relayed.
//
// "/api/upload" runs all five checks of a value; the bare-metal relay's
// "/upload" runs only the first two and the time stamp (it lets the transfer
// service judge metric names and tags). The values are checked in order and
// the first failing check of the first failing value decides. Pure
// functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessal3/tessal3.pb.h"

namespace agent::http {

enum class UploadCheckSet {
  kLocal,  // metric/endpoint present, endpoint characters, metric name, time stamp, tags
  kRelay,  // metric/endpoint present, endpoint characters, time stamp
};

struct UploadRefusal {
  int index = 0;        // of the value in the batch
  std::string message;  // "metric or endpoint is null", ...
  int retCode = 0;      // agent::rpc::EmptyParames, ...
};

// The first failing check of one value, in this order: an empty metric or
// endpoint (110103), an endpoint with a line feed or "|" (110110), a metric
// name that is not at least three runs of [a-z0-9] joined by single "." or
// "_" (110111, kLocal only), a time stamp below 1 (110112), tags that are not
// empty and hold ":", hold no "=", or begin or end with their first "="
// (110113, kLocal only).
std::optional<UploadRefusal> CheckUploadValue(const tessal3::TransferRequest::MetricValue& v,
                                              UploadCheckSet set);

// The first refusal among the batch's values, with its index.
std::optional<UploadRefusal> CheckUploadBatch(const tessal3::TransferRequest& batch,
                                              UploadCheckSet set);

// The metric-name rule alone (exposed for tests).
bool ValidMetricName(std::string_view name);

}  // namespace agent::http
