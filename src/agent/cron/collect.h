// The collector tasks and the data-history samplers.
//
// `Collect` starts one task per row of the collector table (none when
// `transfer.enabled` is false). Each task waits a random 0..period-1 seconds,
// then runs on a fixed-rate ticker of the row's period: it calls the row's
// collectors in order, stamps every value with the current `ip`, the tick's
// Unix second and the row's period, and puts them on the receive queue
// (waiting while it is full). `InitDataHistory` keeps the sample stores
// current. The counters below are process-wide and atomic; the statistics
// snapshot reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/funcs/mappers.h"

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

// One collector task; never returns.
[[noreturn]] void collect(int64_t sec, std::vector<funcs::Collector> fns);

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
// `interval.net` s), the own-process sampler (every `interval.agent` s), the
// watched-process CPU sampler (every half `transfer.interval`, at least 1 s)
// and the kernel-log watcher (with `log.logdir` as it is then), then runs the
// CPU and block-device sampler in this task once a second; never returns.
[[noreturn]] void InitDataHistory();

// The pause of the interface sampler after a pass, writing back 60 when
// `interval.net` is below 1.
int64_t netSamplerPause();
// One pass of the interface sampler: a reading, then its pause.
void netSamplerOnce();
// The pause of the own-process sampler, writing back 10 when `interval.agent`
// is below 1.
int64_t agentSamplerPause();
// The pause of the watched-process CPU sampler: half of `transfer.interval`
// in whole seconds and at least 1, writing back 60 when the interval is
// below 1.
int64_t processSamplerPause();

}  // namespace agent::cron
