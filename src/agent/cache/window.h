// The back-off windows of the batcher and the counters of their evaluation
// period.
//
// Each side (the transfer service, the gray transfer service) has a window:
// while it is open the batcher stores its batches in the resend buffer
// without trying to send them. The window is evaluated after every send once
// `WindowsCount` sends were counted: a side that failed at least once and
// whose last window has run out opens a new window when none of its batches
// was delivered (30, 60, 120, then 300 s, counted from the second at which
// the evaluated send began), or closes it when one was; then the period's
// counters start again from 0.
//
// A `Windows` belongs to one pipeline (pipeline.h); a new one is closed on
// both sides with its counters at 0. The names outside the class
// (`StartSleepTime`, ..., `EvaluateWindows`) are those of the process's
// pipeline, `ProcessWindows()`, for the code and the statistics that read
// them.
//
// Thread-safety: every value is atomic. The evaluation runs on the sending
// task after the batcher's mutex is released, so the next send may read a
// window while it changes; each value is read and written whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

inline constexpr int64_t WindowsCount = 10;  // sends per evaluation period
inline constexpr int64_t FailPercent = 1;    // failed / all outcomes at which a window opens

class Windows {
 public:
  Windows() = default;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // Whether a send that began at `startTime` is held back on that side.
  bool TransferOpen(int64_t startTime) const;
  bool GrayOpen(int64_t startTime) const;

  // One side's part of the evaluation (neither checks the period nor resets).
  void EvaluateTransfer(int64_t startTime);
  void EvaluateGray(int64_t startTime);

  // The whole evaluation after a send that began at `startTime`: nothing
  // until WindowsCount sends were counted; then both sides and the reset.
  void Evaluate(int64_t startTime);

  // Window of the transfer service: start second (0 = closed) and length (s).
  std::atomic<int64_t> StartSleepTime{0};
  std::atomic<int64_t> SleepTime{0};
  // Window of the gray transfer service.
  std::atomic<int64_t> StartSleepTimeGray{0};
  std::atomic<int64_t> SleepTimeGray{0};

  // Counters of the evaluation period.
  std::atomic<int64_t> ReqCount{0};  // sends begun, both sides
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
};

// The windows of the process's pipeline, made on first use and never
// destroyed.
Windows& ProcessWindows();

// ---- the process's pipeline's windows under their old names ----

extern std::atomic<int64_t>& StartSleepTime;
extern std::atomic<int64_t>& SleepTime;
extern std::atomic<int64_t>& StartSleepTimeGray;
extern std::atomic<int64_t>& SleepTimeGray;

extern std::atomic<int64_t>& ReqCount;
extern std::atomic<int64_t>& SuccessCount;
extern std::atomic<int64_t>& FailedCount;
extern std::atomic<int64_t>& SuccessCountGray;
extern std::atomic<int64_t>& FailedCountGray;

bool TransferWindowOpen(int64_t startTime);
bool GrayWindowOpen(int64_t startTime);
void SetSleepTime(int64_t startTime);
void SetSleepTimeGray(int64_t startTime);
void EvaluateWindows(int64_t startTime);

}  // namespace agent::cache
