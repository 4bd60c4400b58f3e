#include "agent/cron/collect.h"

#include <algorithm>
#include <thread>

#include "agent/cache/batcher.h"
#include "agent/config/config.h"
#include "agent/funcs/cpu_stat.h"
#include "agent/funcs/disk_stats.h"
#include "agent/funcs/iface_stats.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/klog/watcher.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "common/base/thread.h"
#include "common/base/timer_queue.h"
#include "quillon/log/log.h"

namespace agent::cron {

namespace cfg = agent::config;
namespace log = quillon::log;

std::atomic<int64_t> BuiltInProcesNum{0};
std::atomic<int64_t> BuiltInCurrentLatency{0};
std::atomic<int64_t> BuiltInMaxLatency{0};
std::atomic<int64_t> LastUploadTime{0};

namespace {

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             common::MonotonicNow().time_since_epoch())
      .count();
}

void putOnQueue(funcs::MetricValue v) {
  cache::ReceiveData* rd = cache::ReceiveDataCache.load();
  if (rd) rd->AddData(std::move(v));
}

size_t putSomeOnQueue(std::vector<funcs::MetricValue>& vs, size_t from) {
  cache::ReceiveData* rd = cache::ReceiveDataCache.load();
  return rd ? rd->AddSome(vs, from) : vs.size() - from;
}

}  // namespace

void updateBuildInLatency(int64_t startTime) {
  int64_t latency = (monotonicNanos() - startTime) / 1000000;
  BuiltInCurrentLatency.store(latency);
  int64_t max = BuiltInMaxLatency.load();
  while (latency > max && !BuiltInMaxLatency.compare_exchange_weak(max, latency)) {
  }
}

void collectOnce(int64_t sec, const std::vector<funcs::Collector>& fns,
                 std::chrono::system_clock::time_point tick,
                 const std::function<void(funcs::MetricValue)>& put, const PutSome& putSome) {
  // The run's length is measured on the monotonic clock: a step of the time
  // of day during a run must not show as a negative or an hour-long latency.
  const int64_t start = monotonicNanos();
  const int64_t stamp =
      std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count();
  funcs::MetricList items;
  for (const auto& f : fns) {
    std::optional<funcs::MetricList> got = f.Fn();
    if (!got) {
      log::ERRORF("[cron][collect] items is nil, func name: %s\n", f.Name);
      continue;
    }
    if (got->empty()) {
      log::INFOF("[cron][collect] items length is 0, func name: %s\n", f.Name);
      continue;
    }
    for (auto& v : *got) items.push_back(std::move(v));
  }
  BuiltInProcesNum.fetch_add(static_cast<int64_t>(items.size()));
  updateBuildInLatency(start);
  if (items.empty()) return;
  for (auto& v : items) {
    v.set_timestamp(stamp);
    v.set_frequency(sec);
  }
  auto readIp = [] { return cfg::Read([](const cfg::GlobalConfig& c) { return c.Ip; }); };
  // The address is read for each hand-over: a resolution or reload may
  // change it while a run waits on a full queue. The values still to go are
  // stamped again only when it changed.
  std::string restIp;
  bool restStamped = false;
  for (size_t i = 0; i < items.size();) {
    if (putSome) {
      std::string ip = readIp();
      if (!restStamped || ip != restIp) {
        for (size_t j = i; j < items.size(); ++j) items[j].set_endpoint(ip);
        restIp = std::move(ip);
        restStamped = true;
      }
      const size_t n = putSome(items, i);
      i += n;
      if (n > 0) continue;
    }
    // This value waits for room (or there is no way to hand on several).
    std::string ip = readIp();
    if (ip != restIp) restStamped = false;
    items[i].set_endpoint(std::move(ip));
    put(std::move(items[i++]));
  }
  LastUploadTime.store(common::UnixNow());
}

namespace {

// "row-" and the first collector's name without its package ("row-CpuMetrics").
std::string rowThreadName(const funcs::FuncsAndInterval& row) {
  if (row.Fs.empty()) return "row";
  std::string_view name = row.Fs.front().Name;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return "row-" + std::string(name);
}

}  // namespace

void Collect() {
  common::SleepFor(std::chrono::seconds(1));
  if (!cfg::Read([](const cfg::GlobalConfig& c) { return c.Transfer.Enabled; })) {
    log::WARN("[cron][Collect] transfer is disable");
    return;
  }
  common::TimerQueue& timers = common::Timers();
  const auto start = common::MonotonicNow();
  for (const auto& row : funcs::Mappers()) {
    const int64_t sec = row.Interval < 1 ? 60 : row.Interval;
    // A row's runs go on a thread of its own: a row waiting for a command
    // or for room on the queue holds up no other row.
    auto* worker = new common::TickWorker(rowThreadName(row), [sec, fs = row.Fs] {
      collectOnce(sec, fs, common::GetClock().Now(), putOnQueue, putSomeOnQueue);
    });
    // The offset spreads the rows of many agents over the period.
    const auto period = std::chrono::seconds(sec);
    timers.Every(period, start + std::chrono::seconds(common::RandInt(sec)) + period,
                 [worker] { worker->Tick(); });
  }
}

int64_t netSamplerPause() {
  return cfg::Write([](cfg::GlobalConfig& c) {
    if (c.Interval.Net < 1) c.Interval.Net = 60;
    return c.Interval.Net;
  });
}

int64_t agentSamplerPause() {
  return cfg::Write([](cfg::GlobalConfig& c) {
    if (c.Interval.Agent < 1) c.Interval.Agent = 10;
    return c.Interval.Agent;
  });
}

int64_t processSamplerPause() {
  int64_t interval = cfg::Write([](cfg::GlobalConfig& c) {
    if (c.Transfer.Interval < 1) c.Transfer.Interval = 60;
    return c.Transfer.Interval;
  });
  // At least 1 s, so that an interval of 1 does not run "ps aux" back to back.
  return std::max<int64_t>(interval / 2, 1);
}

int64_t netSamplerOnce() {
  // The sampler logs its own failure; the next pass tries again.
  (void)funcs::UpdateIfStats();
  return netSamplerPause();
}

namespace {

// A pass of the interface sampler at `due`, the next one a pause after it.
// The reading takes no time worth counting, so the pauses add up from the
// first pass and the sampler keeps the phase of the agent's other timed work.
void netSamplerAt(common::TimerQueue& timers, common::TimerQueue::TimePoint due) {
  timers.At(due,
            [&timers, due] { netSamplerAt(timers, due + std::chrono::seconds(netSamplerOnce())); });
}

// A sampler whose pass can take long (a child process, a second of
// measurement) runs on its own thread; its next pass is due `pause()`
// seconds after the end of the last.
struct SlowSampler {
  common::TimerQueue* timers;
  void (*pass)();
  int64_t (*pause)();
  common::TickWorker* worker = nullptr;
};

void startSlowSampler(common::TimerQueue& timers, const char* name, void (*pass)(),
                      int64_t (*pause)()) {
  auto* s = new SlowSampler{&timers, pass, pause};
  s->worker = new common::TickWorker(name, [s] {
    s->pass();
    s->timers->At(common::MonotonicNow() + std::chrono::seconds(s->pause()),
                  [s] { s->worker->Tick(); });
  });
  s->worker->Tick();
}

}  // namespace

void StartNetSampler(common::TimerQueue& timers) { netSamplerAt(timers, common::MonotonicNow()); }

void InitDataHistory() {
  common::TimerQueue& timers = common::Timers();
  StartNetSampler(timers);
  // The log directory as it is now: a later reload does not move the record.
  common::StartThread("kernel-log", [dir = cfg::Read([](const cfg::GlobalConfig& c) {
                                       return c.Log.Logdir;
                                     })] { sys::CollectKernelLog(dir); });
  startSlowSampler(timers, "self-sampler", funcs::UpdateProcessStat, agentSamplerPause);
  startSlowSampler(timers, "proc-sampler", funcs::UpdateCommonProcessStat, processSamplerPause);
  // Both samplers log their own failures; the next second tries again.
  common::EverySecond([] {
    (void)funcs::UpdateCpuStat();
    (void)funcs::UpdateDiskStats();
  });
}

}  // namespace agent::cron
