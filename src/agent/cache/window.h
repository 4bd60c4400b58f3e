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
// Thread-safety: every value is atomic. The evaluation runs on the sending
// task after the batcher's mutex is released, so the next send may read a
// window while it changes; each value is read and written whole.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

inline constexpr int64_t WindowsCount = 10;  // sends per evaluation period
inline constexpr int64_t FailPercent = 1;    // failed / all outcomes at which a window opens

// Window of the transfer service: start second (0 = closed) and length (s).
extern std::atomic<int64_t> StartSleepTime;
extern std::atomic<int64_t> SleepTime;
// Window of the gray transfer service.
extern std::atomic<int64_t> StartSleepTimeGray;
extern std::atomic<int64_t> SleepTimeGray;

// Counters of the evaluation period.
extern std::atomic<int64_t> ReqCount;  // sends begun, both sides
extern std::atomic<int64_t> SuccessCount;
extern std::atomic<int64_t> FailedCount;
extern std::atomic<int64_t> SuccessCountGray;
extern std::atomic<int64_t> FailedCountGray;

// Whether a send that began at `startTime` is held back on that side.
bool TransferWindowOpen(int64_t startTime);
bool GrayWindowOpen(int64_t startTime);

// One side's part of the evaluation (neither checks the period nor resets).
void SetSleepTime(int64_t startTime);
void SetSleepTimeGray(int64_t startTime);

// The whole evaluation after a send that began at `startTime`: nothing until
// WindowsCount sends were counted; then both sides and the reset.
void EvaluateWindows(int64_t startTime);

// Closes both windows and clears the counters.
void ResetWindowsForTest();

}  // namespace agent::cache
