// The sends of the batcher and the replay.
//
// Both go through these two calls, which forward to the transfer-service
// calls (agent/grpc/transfer.h) unless a test has put its own in their place.
// Each call is one attempt; retries belong to the callers. Replacing the
// sender is for tests and must happen while no batcher or replay sends;
// calling is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

using UpdateFunc = std::function<common::Error(const std::vector<MetricValue>& value, int retry)>;
using UpdateGrayFunc = std::function<common::Error(const std::vector<MetricValue>& value)>;

// One batch to the transfer service (agent::rpc::Update).
common::Error SendUpdate(const std::vector<MetricValue>& value, int retry);
// One batch to the gray transfer service (agent::rpc::UpdateGary).
common::Error SendUpdateGray(const std::vector<MetricValue>& value);

// The pause before attempt `attempt` (0, 1, 2) at one batch: none before the
// first; before the second 0-4 s and before the third 0-29 s, each counted in
// `retryNum` first.
void PauseBeforeAttempt(int attempt, std::atomic<int64_t>& retryNum);

// Replaces the two sends; an empty function restores the real one.
void SetSenderForTest(UpdateFunc update, UpdateGrayFunc updateGray);

}  // namespace agent::cache
