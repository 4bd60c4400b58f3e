/*
 * Decides, for each side, whether sends are held back, and adjusts that side's back-off from the
 * period's success and failure counts. isOpen reads a window and evaluateSide opens, lengthens or
 * closes it. Evaluate runs both sides once ReqCount reaches WindowsCount, then zeroes all five
 * counters. ProcessWindows holds the single instance behind the namespace-level references and
 * free functions.
 */
#include "agent/cache/window.h"

namespace agent::cache {

namespace {

bool isOpen(const std::atomic<int64_t>& start, const std::atomic<int64_t>& length, int64_t now) {
  int64_t s = start.load();
  int64_t l = length.load();
  // A start of 0 means closed. For example, start 1000 with length 30 holds back sends begun from
  // 1000 through 1029 and releases one begun at 1030.
  return s > 0 && l > 0 && now - s < l;
}

int64_t nextLength(int64_t length) {
  // 0 becomes 30, 30 becomes 60, 60 becomes 120, and 120 or more stays at 300.
  if (length < 30) return 30;
  if (length < 60) return 60;
  if (length < 120) return 120;
  return 300;
}

void evaluateSide(std::atomic<int64_t>& start, std::atomic<int64_t>& length, int64_t failed,
                  int64_t success, int64_t startTime) {
  // Skips a side with no failure this period, or whose window is still running. With start 1000
  // and length 30, nothing changes until startTime passes 1030; a closed side (start 0) passes at
  // once.
  if (failed <= 0 || startTime - start.load() <= length.load()) return;
  // This is integer division with FailPercent 1. Failed 3 and success 1 give 0, which closes the
  // window; failed 3 and success 0 give 1, which opens or lengthens it.
  if (failed / (failed + success) < FailPercent) {
    start.store(0);
    length.store(0);
  } else {
    start.store(startTime);
    length.store(nextLength(length.load()));
  }
}

}  // namespace

bool Windows::TransferOpen(int64_t startTime) const {
  return isOpen(StartSleepTime, SleepTime, startTime);
}

bool Windows::GrayOpen(int64_t startTime) const {
  return isOpen(StartSleepTimeGray, SleepTimeGray, startTime);
}

void Windows::EvaluateTransfer(int64_t startTime) {
  evaluateSide(StartSleepTime, SleepTime, FailedCount.load(), SuccessCount.load(), startTime);
}

void Windows::EvaluateGray(int64_t startTime) {
  evaluateSide(StartSleepTimeGray, SleepTimeGray, FailedCountGray.load(), SuccessCountGray.load(),
               startTime);
}

void Windows::Evaluate(int64_t startTime) {
  if (ReqCount.load() < WindowsCount) return;
  EvaluateTransfer(startTime);
  EvaluateGray(startTime);
  ReqCount.store(0);
  SuccessCount.store(0);
  FailedCount.store(0);
  SuccessCountGray.store(0);
  FailedCountGray.store(0);
}

Windows& ProcessWindows() {
  static Windows& w = *new Windows;
  return w;
}

std::atomic<int64_t>& StartSleepTime = ProcessWindows().StartSleepTime;
std::atomic<int64_t>& SleepTime = ProcessWindows().SleepTime;
std::atomic<int64_t>& StartSleepTimeGray = ProcessWindows().StartSleepTimeGray;
std::atomic<int64_t>& SleepTimeGray = ProcessWindows().SleepTimeGray;

std::atomic<int64_t>& ReqCount = ProcessWindows().ReqCount;
std::atomic<int64_t>& SuccessCount = ProcessWindows().SuccessCount;
std::atomic<int64_t>& FailedCount = ProcessWindows().FailedCount;
std::atomic<int64_t>& SuccessCountGray = ProcessWindows().SuccessCountGray;
std::atomic<int64_t>& FailedCountGray = ProcessWindows().FailedCountGray;

bool TransferWindowOpen(int64_t startTime) { return ProcessWindows().TransferOpen(startTime); }
bool GrayWindowOpen(int64_t startTime) { return ProcessWindows().GrayOpen(startTime); }
void SetSleepTime(int64_t startTime) { ProcessWindows().EvaluateTransfer(startTime); }
void SetSleepTimeGray(int64_t startTime) { ProcessWindows().EvaluateGray(startTime); }
void EvaluateWindows(int64_t startTime) { ProcessWindows().Evaluate(startTime); }

}  // namespace agent::cache
