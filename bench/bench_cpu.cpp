// CPU collection on the real host: one sampling pass (read and parse
// /proc/stat, shift the store) and one collector run (ten shares per line,
// gauges, values), each beside the floor of reading /proc/stat alone (open,
// read, close into a reused buffer), measured in the same run for as many
// iterations. The counter "x_floor" is the benchmark's time per iteration
// divided by the floor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "agent/define/gauges.h"
#include "agent/funcs/cpu_metrics.h"
#include "agent/funcs/cpu_stat.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t readProcStat() {
  static char buf[1 << 16];
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

double floorSeconds(int64_t iterations) {
  auto start = Clock::now();
  for (int64_t i = 0; i < iterations; ++i) benchmark::DoNotOptimize(readProcStat());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
void againstFloor(benchmark::State& state, F body) {
  auto start = Clock::now();
  for (auto _ : state) body();
  double own = std::chrono::duration<double>(Clock::now() - start).count();
  double floor = floorSeconds(state.iterations());
  state.counters["x_floor"] = floor > 0 ? own / floor : 0;
}

void BM_ReadProcStatFloor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readProcStat());
}
BENCHMARK(BM_ReadProcStatFloor);

void BM_CpuSamplingPass(benchmark::State& state) {
  againstFloor(state, [] { benchmark::DoNotOptimize(agent::funcs::UpdateCpuStat()); });
}
BENCHMARK(BM_CpuSamplingPass);

void BM_CpuMetricsRun(benchmark::State& state) {
  // As in the agent: the ten share families are registered, the counts are not.
  static bool registered = [] {
    using namespace agent::define;
    for (GaugeFamily* g :
         {&ProCpuUsage, &ProCpuIowait, &ProCpuIrq, &ProCpuSoftIrq, &ProcCpuIdle, &ProcCpuUser,
          &ProcCpuNice, &ProcCpuSystem, &ProcCpuSteal, &ProcCpuGuest}) {
      (void)RegisterGauge(*g);
    }
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  // Two samples far enough apart that every line counted ticks.
  if (!agent::funcs::UpdateCpuStat().ok()) std::abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!agent::funcs::UpdateCpuStat().ok()) std::abort();
  againstFloor(state, [] { benchmark::DoNotOptimize(agent::funcs::CpuMetrics()); });
  state.counters["values"] = static_cast<double>(agent::funcs::CpuMetrics()->size());
}
BENCHMARK(BM_CpuMetricsRun);

}  // namespace
