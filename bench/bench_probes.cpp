// The CPU cost of the shell probes on the real host: the CPU time (the
// agent's own and its children's, from getrusage) of one run of each probe
// collector beside that of running its command alone from a shell
// ("sh -c '<command>' >/dev/null" through posix_spawn), measured in the same
// run. The counter "x_shell" is the collector's CPU time divided by the
// command's. For `Top` the command alone is top's; the collector runs five
// descriptor counts more (and a name lookup per cut name). `PortMetrics`
// runs with one port. The counter "cpu_ms_own" is the collector's own
// threads' share of its CPU time, without its children's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <initializer_list>
#include <string>

#include "agent/funcs/package_state.h"
#include "agent/funcs/port_metrics.h"
#include "agent/funcs/socket_stat_metrics.h"
#include "agent/funcs/top_metrics.h"
#include "agent/toolkits/sys/exec/socket_stat.h"
#include "agent/toolkits/sys/exec/top.h"
#include "quillon/log/log.h"
#include "scratch.h"

extern char** environ;

namespace {

double cpuSeconds(std::initializer_list<int> whose = {RUSAGE_SELF, RUSAGE_CHILDREN}) {
  double s = 0;
  for (int who : whose) {
    struct rusage u {};
    getrusage(who, &u);
    s +=
        u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
  }
  return s;
}

void shell(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  const char* argv[] = {"sh", "-c", full.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
  int st = 0;
  waitpid(pid, &st, 0);
}

template <class F>
void measure(benchmark::State& state, F collector, const std::string& cmd) {
  bench::LogInScratch("ERROR");
  double agent = 0, alone = 0, own = 0;
  for (auto _ : state) {
    double o0 = cpuSeconds({RUSAGE_SELF});
    double t0 = cpuSeconds();
    auto got = collector();
    double t1 = cpuSeconds();
    own += cpuSeconds({RUSAGE_SELF}) - o0;
    benchmark::DoNotOptimize(got);
    shell(cmd);
    double t2 = cpuSeconds();
    agent += t1 - t0;
    alone += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms_collector"] = agent / n * 1e3;
  state.counters["cpu_ms_shell"] = alone / n * 1e3;
  // The part of the collector's time spent by this process's own threads
  // (starting, reading and waiting for its children).
  state.counters["cpu_ms_own"] = own / n * 1e3;
  state.counters["x_shell"] = alone > 0 ? agent / alone : 0;
}

void BM_SocketStatSummaryMetrics(benchmark::State& state) {
  measure(state, agent::funcs::SocketStatSummaryMetrics, agent::sys::kSocketStatCmd);
}
BENCHMARK(BM_SocketStatSummaryMetrics)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Top(benchmark::State& state) { measure(state, agent::funcs::Top, agent::sys::kTopCmd); }
BENCHMARK(BM_Top)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PortMetricsOnePort(benchmark::State& state) {
  agent::funcs::SetPorts({22});
  measure(state, agent::funcs::PortMetrics, "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:22$/'|wc -l");
}
BENCHMARK(BM_PortMetricsOnePort)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
