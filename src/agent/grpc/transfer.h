// The transfer-service calls: every request of the agent's own that carries
// metric values to a transfer service.
//
// Each call is exactly one attempt and returns an error or none; retries,
// pauses, the back-off window and the resend buffer belong to the callers.
// The values are sent as given: the caller's list is not changed. All of them
// may be called from any thread at the same time.
#pragma once

#include <concepts>
#include <vector>

#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

using MetricValue = tessal3::TransferRequest::MetricValue;
using StringMetricValue = tessal3::TransferStringRequest::MetricValue;

// One batch to the transfer service over a pooled connection. `retry` is the
// caller's attempt number (0 for a first attempt); it only decides whether
// the request body is logged. An empty list sends nothing and succeeds.
common::Error Update(const std::vector<MetricValue>& value, int retry);

// One batch to the gray transfer service ("transfergray") over a connection
// of its own.
common::Error UpdateGary(const std::vector<MetricValue>& value);

// The values of a request being built: the repeated field of a
// TransferRequest (on an arena, say).
template <class T>
concept RequestValues = std::same_as<T, google::protobuf::RepeatedPtrField<MetricValue>>;

// The same two for such values, sent as they are without a copy: the bytes
// on the wire and the log lines are those of the calls above with a list of
// the same values. (Templates only so that a braced list, as in
// `Update({}, 0)`, still means the std::vector.)
template <RequestValues Values>
common::Error Update(const Values& value, int retry);
template <RequestValues Values>
common::Error UpdateGary(const Values& value);

// String metric values to the transfer service over a connection of its own.
common::Error StringUpdate(const std::vector<StringMetricValue>& value);

}  // namespace agent::rpc
