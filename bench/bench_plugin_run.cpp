// CPU time of one plug-in run (check, run, decode, send) for a script that
// prints 1000 values, against the floor of a bare fork-exec of the same
// script whose output is read to its end, interleaved in the same run.
//
// CPU time is getrusage of this process (all threads) plus that of its
// reaped children (the script). The transfer peer runs in a forked process
// of its own, so its decoding is not counted. Counters:
//   run_cpu_us, floor_cpu_us    self + children per run
//   run_self_us, floor_self_us  this process only
//   ratio        run_cpu_us / floor_cpu_us (goal: at most 2)
//   ratio_self   run_self_us / floor_self_us
// The run logs into a temporary directory, at INFO (the request body of the
// first attempt is logged, as on a host) and at WARN (nothing logged).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/config/config.h"
#include "agent/plugins/run.h"
#include "peers/backend/backend_peer.h"
#include "quillon/log/log.h"

extern char** environ;

namespace {

constexpr int kValues = 1000;
pid_t peerPid = 0;
int peerPort = 0;
std::string workDir;
std::string scriptPath;
tessal3::MonitorItem plugin;

struct Cpu {
  double self = 0, total = 0;
};

Cpu cpuNow() {
  rusage s{}, c{};
  getrusage(RUSAGE_SELF, &s);
  getrusage(RUSAGE_CHILDREN, &c);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double self = sec(s.ru_utime) + sec(s.ru_stime);
  return {self, self + sec(c.ru_utime) + sec(c.ru_stime)};
}

// posix_spawn of the script, its stdout read to the end, then reaped.
void bareRun() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char* argv[] = {scriptPath.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, scriptPath.c_str(), &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  benchmark::DoNotOptimize(out);
}

void setUp() {
  char tmpl[] = "/tmp/bench_plugin_run.XXXXXX";
  workDir = mkdtemp(tmpl);
  std::filesystem::create_directories(workDir + "/plugin");
  std::filesystem::create_directories(workDir + "/logs");
  std::string json = "[";
  for (int i = 0; i < kValues; ++i) {
    if (i) json += ",";
    json += R"({"Metric":"x","Tags":"disk=sd)" + std::to_string(i) + R"(,kind=io","Value":)" +
            std::to_string(i) + ".25}";
  }
  json += "]";
  std::string script = "#!/bin/sh\nprintf '%s' '" + json + "'\n";
  scriptPath = workDir + "/plugin/values.sh";
  std::ofstream(scriptPath) << script;
  std::filesystem::permissions(scriptPath, std::filesystem::perms(0755));

  // The checksum of the script, by the agent's own check (it logs the digest).
  plugin.set_id(1);
  plugin.set_scriptname("values.sh");
  plugin.set_metricname("bench.plugin.value");
  plugin.set_reporttype(0);
  plugin.set_frequency(60);
  agent::config::Write([&](agent::config::GlobalConfig& c) {
    c.Ip = "10.12.33.101";
    c.Plugin.Dir = workDir + "/plugin/";
    c.Plugin.Wget = "http://127.0.0.1:1/";
    c.Transfer.Addr = "127.0.0.1:" + std::to_string(peerPort);
    c.Transfer.Timeout = 10;
    c.Transfer.Token = "0123456789";
  });
  if (!quillon::log::TryInitLogger(workDir + "/logs", "bench_", ".log", 50, "INFO").ok())
    std::abort();
  std::string digest;
  int id = quillon::log::AddSinkForTest([&](int, const std::string& m) {
    auto at = m.find("md5sum: ");
    if (at != std::string::npos) digest = m.substr(at + 8, 32);
  });
  static_cast<void>(agent::plugins::checkScript(workDir + "/plugin/", "values.sh", "0"));
  quillon::log::RemoveSinkForTest(id);
  plugin.set_scriptmd5(digest);
}

void paired(benchmark::State& state, const char* level) {
  if (!quillon::log::TryInitLogger(workDir + "/logs", "bench_", ".log", 50, level).ok())
    std::abort();
  double run = 0, runSelf = 0, floor = 0, floorSelf = 0;
  int64_t n = 0;
  for (auto _ : state) {
    bool runFirst = n++ % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      Cpu a = cpuNow();
      bool doRun = (k == 0) == runFirst;
      if (doRun) {
        agent::plugins::PluginRun(plugin);
      } else {
        bareRun();
      }
      Cpu b = cpuNow();
      (doRun ? run : floor) += b.total - a.total;
      (doRun ? runSelf : floorSelf) += b.self - a.self;
    }
  }
  quillon::log::FlushForTest();
  auto us = [n](double s) { return s * 1e6 / static_cast<double>(n); };
  state.counters["run_cpu_us"] = us(run);
  state.counters["floor_cpu_us"] = us(floor);
  state.counters["run_self_us"] = us(runSelf);
  state.counters["floor_self_us"] = us(floorSelf);
  state.counters["ratio"] = run / floor;
  state.counters["ratio_self"] = runSelf / floorSelf;
}

void BM_PluginRunInfo(benchmark::State& state) { paired(state, "INFO"); }
void BM_PluginRunWarn(benchmark::State& state) { paired(state, "WARN"); }

}  // namespace

BENCHMARK(BM_PluginRunInfo)->UseRealTime()->MinTime(5);
BENCHMARK(BM_PluginRunWarn)->UseRealTime()->MinTime(5);

int main(int argc, char** argv) {
  // The transfer peer in a process of its own, forked before any thread.
  int p[2];
  if (pipe(p) != 0) return 1;
  peerPid = fork();
  if (peerPid == 0) {
    close(p[0]);
    auto peer = peers::BackendPeer::Start();
    peer->SetRecording(false);
    int port = peer->port();
    if (write(p[1], &port, sizeof port) != sizeof port) _exit(1);
    close(p[1]);
    pause();
    _exit(0);
  }
  close(p[1]);
  if (read(p[0], &peerPort, sizeof peerPort) != sizeof peerPort) return 1;
  close(p[0]);

  setUp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(peerPid, SIGKILL);
  waitpid(peerPid, nullptr, 0);
  std::filesystem::remove_all(workDir);
  std::fflush(nullptr);
  _exit(0);
}
