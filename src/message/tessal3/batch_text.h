// Log text of upload batches without reflection.
//
// An upload batch holds up to a thousand values and is logged on every first
// attempt; the runtime's reflective printer takes milliseconds for that. These
// renderers write the same bytes as LogText's printer does for
// `TransferRequest` and `TransferStringRequest` (field order, spacing, the
// UTF-8-safe C escaping of texts, the runtime's double form, zero values left
// out, the token as asterisks), straight from the fields.
//
// Fields of undeclared numbers (kept from decoding) are the runtime's to
// print: where a message or one of its values holds any, the renderers give
// nothing and the caller takes the reflective path.
//
// All functions are pure and may be called from any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {

std::optional<std::string> BatchLogText(const ::tessal3::TransferRequest& req);
std::optional<std::string> BatchLogText(const ::tessal3::TransferStringRequest& req);
std::optional<std::string> BatchLogText(
    std::string_view sessionId, std::string_view ip,
    const std::vector<::tessal3::TransferRequest::MetricValue>& values, std::string_view token);

// The same texts appended to `out` (a log line being built, so that the
// batch's text is written once, in place); false, with `out` as it was, where
// the reflective path must write it.
bool AppendBatchLogText(const ::tessal3::TransferRequest& req, std::string* out);
bool AppendBatchLogText(std::string_view sessionId, std::string_view ip,
                        const std::vector<::tessal3::TransferRequest::MetricValue>& values,
                        std::string_view token, std::string* out);
bool AppendBatchLogText(
    std::string_view sessionId, std::string_view ip,
    const google::protobuf::RepeatedPtrField<::tessal3::TransferRequest::MetricValue>& values,
    std::string_view token, std::string* out);

}  // namespace message::tessal3
