#include "agent/http/upload_checks.h"

#include "agent/grpc/upload_result.h"

namespace agent::http {

namespace {

bool validTags(const std::string& tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string::npos) return false;
  size_t eq = tags.find('=');
  // Only the first "=" is examined: "a=b,c" passes.
  return eq != std::string::npos && eq != 0 && eq != tags.size() - 1;
}

UploadRefusal refusal(const char* message, int code) { return UploadRefusal{0, message, code}; }

}  // namespace

// The pattern ^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$, read as what it
// says: three or more runs of [a-z0-9] joined by single "." or "_". A scan
// instead of a regular expression, which took a tenth of an upload's time:
// every value of every batch is checked.
bool ValidMetricName(std::string_view name) {
  int runs = 0;
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    while (i < name.size() &&
           ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= '0' && name[i] <= '9'))) {
      ++i;
    }
    if (i == start) return false;  // at the start, or after a joint
    ++runs;
    if (i == name.size()) return runs >= 3;
    if (name[i] != '.' && name[i] != '_') return false;
    ++i;
  }
}

std::optional<UploadRefusal> CheckUploadValue(const tessal3::TransferRequest::MetricValue& v,
                                              UploadCheckSet set) {
  const bool local = set == UploadCheckSet::kLocal;
  if (v.metric().empty() || v.endpoint().empty()) {
    return refusal("metric or endpoint is null", rpc::EmptyParames);
  }
  if (v.endpoint().find_first_of("\n|") != std::string::npos) {
    return refusal("Endpoint contains invalid character, /n or |", rpc::InvalidEndpoint);
  }
  if (local && !ValidMetricName(v.metric())) return refusal("metric invalid", rpc::InvalidMetric);
  if (v.timestamp() < 1) {
    return refusal("timestamp invalid, less than or equal zero", rpc::InvalidTimeStamp);
  }
  if (local && !validTags(v.tags())) {
    return refusal("tags invalid, not in a=b format", rpc::InvalidTagsFormat);
  }
  return std::nullopt;
}

std::optional<UploadRefusal> CheckUploadBatch(const tessal3::TransferRequest& batch,
                                              UploadCheckSet set) {
  for (int i = 0; i < batch.metricvalues_size(); ++i) {
    auto r = CheckUploadValue(batch.metricvalues(i), set);
    if (r.has_value()) {
      r->index = i;
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace agent::http
