#include "agent/cache/sender.h"

#include <memory>
#include <mutex>

#include "agent/grpc/transfer.h"
#include "common/base/clock.h"
#include "common/base/random.h"

namespace agent::cache {

namespace {
struct Senders {
  std::mutex mu;
  std::shared_ptr<const UpdateFunc> update;
  std::shared_ptr<const UpdateGrayFunc> updateGray;
};
Senders& senders() {
  static Senders& s = *new Senders;
  return s;
}
}  // namespace

common::Error SendUpdate(const std::vector<MetricValue>& value, int retry) {
  std::shared_ptr<const UpdateFunc> f;
  {
    std::lock_guard<std::mutex> lock(senders().mu);
    f = senders().update;
  }
  return f ? (*f)(value, retry) : agent::rpc::Update(value, retry);
}

common::Error SendUpdateGray(const std::vector<MetricValue>& value) {
  std::shared_ptr<const UpdateGrayFunc> f;
  {
    std::lock_guard<std::mutex> lock(senders().mu);
    f = senders().updateGray;
  }
  return f ? (*f)(value) : agent::rpc::UpdateGary(value);
}

void PauseBeforeAttempt(int attempt, std::atomic<int64_t>& retryNum) {
  if (attempt <= 0) return;
  retryNum.fetch_add(1);
  common::SleepFor(std::chrono::seconds(common::RandInt(attempt == 1 ? 5 : 30)));
}

void SetSenderForTest(UpdateFunc update, UpdateGrayFunc updateGray) {
  std::lock_guard<std::mutex> lock(senders().mu);
  senders().update = update ? std::make_shared<const UpdateFunc>(std::move(update)) : nullptr;
  senders().updateGray =
      updateGray ? std::make_shared<const UpdateGrayFunc>(std::move(updateGray)) : nullptr;
}

}  // namespace agent::cache
