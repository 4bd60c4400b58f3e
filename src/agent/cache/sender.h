// The sends of the batcher and the replay.
//
// A `Sender` takes one batch to the transfer service (`Update`) or to the
// gray transfer service (`UpdateGray`); each call is one attempt, retries and
// their pauses belong to the callers. A pipeline (pipeline.h) is given its
// sender when it is built: the agent's is `DefaultSender()`, which forwards
// to the transfer calls (agent/grpc/transfer.h); tests give a fake.
//
// Thread-safety: a sender is called from the batcher and from every replay
// task at once, so an implementation must allow concurrent calls. The
// default sender holds no state of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

class Sender {
 public:
  virtual ~Sender() = default;
  // One batch to the transfer service; `retry` is the attempt number (0-2).
  virtual common::Error Update(const std::vector<MetricValue>& values, int retry) = 0;
  // One batch to the gray transfer service.
  virtual common::Error UpdateGray(const std::vector<MetricValue>& values) = 0;
};

// The transfer calls: agent::rpc::Update and agent::rpc::UpdateGary.
class TransferSender final : public Sender {
 public:
  common::Error Update(const std::vector<MetricValue>& values, int retry) override;
  common::Error UpdateGray(const std::vector<MetricValue>& values) override;
};

// The process's TransferSender, never destroyed.
Sender& DefaultSender();

// One batch through DefaultSender() to the transfer service.
common::Error SendUpdate(const std::vector<MetricValue>& value, int retry);
// One batch through DefaultSender() to the gray transfer service.
common::Error SendUpdateGray(const std::vector<MetricValue>& value);

// The pause before attempt `attempt` (0, 1, 2) at one batch: none before the
// first; before the second 0-4 s and before the third 0-29 s, each counted in
// `retryNum` first.
void PauseBeforeAttempt(int attempt, std::atomic<int64_t>& retryNum);

}  // namespace agent::cache
