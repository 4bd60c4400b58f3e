#include "agent/cache/window.h"

namespace agent::cache {

std::atomic<int64_t> StartSleepTime{0};
std::atomic<int64_t> SleepTime{0};
std::atomic<int64_t> StartSleepTimeGray{0};
std::atomic<int64_t> SleepTimeGray{0};

std::atomic<int64_t> ReqCount{0};
std::atomic<int64_t> SuccessCount{0};
std::atomic<int64_t> FailedCount{0};
std::atomic<int64_t> SuccessCountGray{0};
std::atomic<int64_t> FailedCountGray{0};

namespace {

bool isOpen(const std::atomic<int64_t>& start, const std::atomic<int64_t>& length, int64_t now) {
  int64_t s = start.load();
  int64_t l = length.load();
  return s > 0 && l > 0 && now - s < l;
}

int64_t nextLength(int64_t length) {
  if (length < 30) return 30;
  if (length < 60) return 60;
  if (length < 120) return 120;
  return 300;
}

void evaluateSide(std::atomic<int64_t>& start, std::atomic<int64_t>& length, int64_t failed,
                  int64_t success, int64_t startTime) {
  if (failed <= 0 || startTime - start.load() <= length.load()) return;
  if (failed / (failed + success) < FailPercent) {
    start.store(0);
    length.store(0);
  } else {
    start.store(startTime);
    length.store(nextLength(length.load()));
  }
}

}  // namespace

bool TransferWindowOpen(int64_t startTime) { return isOpen(StartSleepTime, SleepTime, startTime); }
bool GrayWindowOpen(int64_t startTime) {
  return isOpen(StartSleepTimeGray, SleepTimeGray, startTime);
}

void SetSleepTime(int64_t startTime) {
  evaluateSide(StartSleepTime, SleepTime, FailedCount.load(), SuccessCount.load(), startTime);
}

void SetSleepTimeGray(int64_t startTime) {
  evaluateSide(StartSleepTimeGray, SleepTimeGray, FailedCountGray.load(), SuccessCountGray.load(),
               startTime);
}

void EvaluateWindows(int64_t startTime) {
  if (ReqCount.load() < WindowsCount) return;
  SetSleepTime(startTime);
  SetSleepTimeGray(startTime);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

void ResetWindowsForTest() {
  for (auto* v : {&StartSleepTime, &SleepTime, &StartSleepTimeGray, &SleepTimeGray, &ReqCount,
                  &SuccessCount, &FailedCount, &SuccessCountGray, &FailedCountGray}) {
    v->store(0);
  }
}

}  // namespace agent::cache
