// The collector tasks and the data-history samplers.
//
// `Collect` starts one task per row of the collector table (none when
// `transfer.enabled` is false). Each row's ticks come from the process's
// timer queue (common/base/timer_queue.h) at a fixed rate of the row's
// period, the first one period after a random offset of 0..period-1 seconds;
// each tick is run on the row's own thread (at most one waits while a run is
// in progress), so a row that waits for a command or for room on the queue
// delays no other. A run calls the row's collectors in order, stamps every
// value with the current `ip`, the Unix second at which the run began and the
// row's period, and puts them on the receive queue (waiting while it is
// full). `InitDataHistory` keeps the sample stores current. The counters
// below are process-wide and atomic; the statistics snapshot reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/funcs/mappers.h"
#include "common/base/timer_queue.h"

namespace agent::cron {

// Metric values produced by the collector tasks since start.
extern std::atomic<int64_t> BuiltInProcesNum;
// Milliseconds of the last collector run, and the largest since start.
extern std::atomic<int64_t> BuiltInCurrentLatency;
extern std::atomic<int64_t> BuiltInMaxLatency;
// Unix second at which the last run that produced values finished queueing.
extern std::atomic<int64_t> LastUploadTime;

// Pauses 1 s, then starts the collector tasks; returns.
void Collect();

// Hands on, from `from` on, the values that can go without waiting, in one
// step; returns how many it took.
using PutSome = std::function<size_t(std::vector<funcs::MetricValue>&, size_t from)>;

// One run of a row at the tick time `tick` (what each tick of `collect`
// does), handing every stamped value to `put`, or first to `putSome` where
// it is given: the values that enter the queue together then share one
// hand-over and one reading of the address, and `put` takes, one at a time,
// those that must wait for room.
void collectOnce(int64_t sec, const std::vector<funcs::Collector>& fns,
                 std::chrono::system_clock::time_point tick,
                 const std::function<void(funcs::MetricValue)>& put,
                 const PutSome& putSome = nullptr);

// Updates the two latency counters for a run that started at `startTime`
// (nanoseconds of the monotonic clock, common::MonotonicNow).
void updateBuildInLatency(int64_t startTime);

// The data-history samplers: starts the network-interface sampler (every
// `interval.net` s), the own-process sampler (`interval.agent` s after each
// pass), the watched-process CPU sampler (half `transfer.interval`, at least
// 1 s, after each pass), the kernel-log watcher (with `log.logdir` as it is
// then) and the CPU and block-device sampler (once a second), all at once;
// returns. The two quick samplers run on the process's timer queue, the two
// whose passes take a second or a child process on threads of their own
// ("self-sampler", "proc-sampler").
void InitDataHistory();

// The pause of the interface sampler after a pass, writing back 60 when
// `interval.net` is below 1.
int64_t netSamplerPause();
// One pass of the interface sampler: a reading; returns the pause after it.
int64_t netSamplerOnce();
// Starts the interface sampler on `timers`: a pass at once, then one a
// pause after each.
void StartNetSampler(common::TimerQueue& timers);
// The pause of the own-process sampler, writing back 10 when `interval.agent`
// is below 1.
int64_t agentSamplerPause();
// The pause of the watched-process CPU sampler: half of `transfer.interval`
// in whole seconds and at least 1, writing back 60 when the interval is
// below 1.
int64_t processSamplerPause();

}  // namespace agent::cron
