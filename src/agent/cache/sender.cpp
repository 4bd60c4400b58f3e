/*
 * Forwards each batch to the rpc transfer calls through one process-wide TransferSender, and paces
 * retries: the first attempt goes at once, and each later one is first counted in the caller's
 * counter, then sleeps a random number of seconds.
 */
#include "agent/cache/sender.h"

#include "agent/grpc/transfer.h"
#include "common/base/clock.h"
#include "common/base/random.h"

namespace agent::cache {

common::Error TransferSender::Update(const std::vector<MetricValue>& values, int retry) {
  return agent::rpc::Update(values, retry);
}

common::Error TransferSender::UpdateGray(const std::vector<MetricValue>& values) {
  return agent::rpc::UpdateGary(values);
}

Sender& DefaultSender() {
  // Allocated once and never deleted, so the reference stays valid until the process exits.
  static Sender& s = *new TransferSender;
  return s;
}

common::Error SendUpdate(const std::vector<MetricValue>& value, int retry) {
  return DefaultSender().Update(value, retry);
}

common::Error SendUpdateGray(const std::vector<MetricValue>& value) {
  return DefaultSender().UpdateGray(value);
}

void PauseBeforeAttempt(int attempt, std::atomic<int64_t>& retryNum) {
  if (attempt <= 0) return;
  retryNum.fetch_add(1);
  common::SleepFor(std::chrono::seconds(common::RandInt(attempt == 1 ? 5 : 30)));
}

}  // namespace agent::cache
