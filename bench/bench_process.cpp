// The process collectors on the real host with 2000 extra sleeping processes
// that the benchmark starts (and kills at its end).
//
// BM_ProcessCollectors: one collection of the watched-process collector (two
// watched processes: "sshd" by program name and "bench-none" by argument),
// the state counts and the thread count, beside the floor of listing /proc
// and reading /proc/<pid>/stat and /proc/<pid>/cmdline of every process once
// (open, read, close), measured in the same run for as many iterations. The
// counter "x_floor" is the collection's time divided by the floor's (goal: at
// most 2). BM_ProcessCollectorsAllMatch does the same with "sleep" watched, so
// that every one of the 2000 processes matches and is measured.
//
// BM_RssWithChurn: this process's VmRSS after 1 collection and after 100,
// with "sleep" watched while 20 new short-lived sleeps start before each
// collection (new pids for the records, from one shell in the background),
// as "rss_growth_MiB" (goal: at most 1).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/funcs/package_state.h"
#include "agent/funcs/process_metrics.h"
#include "agent/funcs/process_status.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "quillon/log/log.h"
#include "scratch.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace funcs = agent::funcs;
namespace sys = agent::sys;

// The sleeping processes, all in the process group of one shell, killed
// together when the benchmark ends.
class Sleepers {
 public:
  static Sleepers& Get() {
    static Sleepers s;
    return s;
  }
  ~Sleepers() {
    for (auto& c : kids_) {
      (void)c->KillGroup(SIGKILL);  // refused only for a group that already ended
      (void)c->Wait();              // killed: its status is expected
    }
  }
  // Starts a shell that runs `script`.
  std::shared_ptr<sys::Child> Start(const std::string& script) {
    auto c = sys::Child::Start(sys::Command{"sh", {"-c", script}, false, false});
    kids_.push_back(c);
    return c;
  }
  void EnsureBase() {
    if (base_) return;
    base_ = true;
    Start("i=0; while [ $i -lt 2000 ]; do sleep 3600 & i=$((i+1)); done; wait");
    // Wait until the 2000 have exec'd sleep.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (countSleeps() < 2000 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  static int countSleeps() {
    int n = 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
      std::string arg0;
      std::getline(in, arg0, '\0');
      if (arg0 == "sleep") ++n;
    }
    ::closedir(d);
    return n;
  }
  bool base_ = false;
  std::vector<std::shared_ptr<sys::Child>> kids_;
};

size_t readAll(const std::string& path, char* buf, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, size)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// Listing /proc, then stat and cmdline of every process once.
size_t floorPass() {
  static char buf[65536];
  size_t bytes = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  std::vector<std::string> pids;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') pids.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& p : pids) {
    bytes += readAll("/proc/" + p + "/stat", buf, sizeof buf);
    bytes += readAll("/proc/" + p + "/cmdline", buf, sizeof buf);
  }
  return bytes;
}

// Seconds spent in each collector, summed over the collections.
double spent[3];

size_t collection() {
  size_t n = 0;
  auto t0 = Clock::now();
  n += funcs::ProcessMetricsSafe().value_or(funcs::MetricList{}).size();
  auto t1 = Clock::now();
  n += funcs::ProcessStatus().value_or(funcs::MetricList{}).size();
  auto t2 = Clock::now();
  n += funcs::ProcessPercent().value_or(funcs::MetricList{}).size();
  auto t3 = Clock::now();
  spent[0] += std::chrono::duration<double>(t1 - t0).count();
  spent[1] += std::chrono::duration<double>(t2 - t1).count();
  spent[2] += std::chrono::duration<double>(t3 - t2).count();
  return n;
}

tessal3::MonitorProcess watched(const std::string& name, int32_t type) {
  tessal3::MonitorProcess mp;
  mp.set_processname(name);
  mp.set_processtype(type);
  return mp;
}

void paired(benchmark::State& state) {
  Sleepers::Get().EnsureBase();
  // The level of the example configuration.
  bench::LogInScratch("INFO");
  spent[0] = spent[1] = spent[2] = 0;
  double collect = 0, floor = 0;
  size_t values = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    values = collection();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(floorPass());
    auto t2 = Clock::now();
    collect += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto iters = static_cast<double>(state.iterations());
  state.counters["collect_ms"] = collect / iters * 1e3;
  state.counters["floor_ms"] = floor / iters * 1e3;
  state.counters["x_floor"] = collect / floor;
  state.counters["values"] = static_cast<double>(values);
  state.counters["watched_ms"] = spent[0] / iters * 1e3;
  state.counters["states_ms"] = spent[1] / iters * 1e3;
  state.counters["threads_ms"] = spent[2] / iters * 1e3;
}

void BM_ProcessCollectors(benchmark::State& state) {
  funcs::SetMonitorProcesses({watched("sshd", 1), watched("bench-none", 2)});
  paired(state);
}
BENCHMARK(BM_ProcessCollectors)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessCollectorsAllMatch(benchmark::State& state) {
  funcs::SetMonitorProcesses({watched("sleep", 1)});
  paired(state);
}
BENCHMARK(BM_ProcessCollectorsAllMatch)->MinTime(3)->UseRealTime()->Unit(benchmark::kMillisecond);

double rssMiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      break;
    }
  }
  return kb / 1024;
}

void BM_RssWithChurn(benchmark::State& state) {
  Sleepers::Get().EnsureBase();
  funcs::SetMonitorProcesses({watched("sleep", 1)});
  bench::LogInScratch("INFO");
  // One shell in the background keeps starting 20 sleeps of 1 s every 50 ms,
  // so every collection sees new pids; the benchmark itself starts nothing
  // while it measures.
  Sleepers::Get().Start(
      "while :; do i=0; while [ $i -lt 20 ]; do sleep 1 & i=$((i+1)); done; sleep 0.05; done");
  for (auto _ : state) {
    collection();
    const double after1 = rssMiB();
    for (int i = 1; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      collection();
    }
    const double after100 = rssMiB();
    state.counters["rss_after_1_MiB"] = after1;
    state.counters["rss_after_100_MiB"] = after100;
    state.counters["rss_growth_MiB"] = after100 - after1;
  }
}
BENCHMARK(BM_RssWithChurn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
