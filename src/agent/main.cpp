// The agent's entry: the command line, the two one-shot modes, and the
// service start-up in its fixed order, then the wait for a termination signal.
//
// Each start-up step that belongs to a subsystem calls into that subsystem's
// package; a step whose subsystem the agent does not have is left out here
// rather than faked.

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/cache/pipeline.h"
#include "agent/cgroup/cgroup.h"
#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "agent/cron/cleaner.h"
#include "agent/cron/collect.h"
#include "agent/cron/heartbeat_jobs.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/update.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/pool.h"
#include "agent/http/http.h"
#include "agent/http/metrics.h"
#include "agent/ns/ns.h"
#include "agent/startup/startup.h"
#include "agent/toolkits/sys/proc/meminfo.h"
#include "common/base/clock.h"
#include "common/base/exit.h"
#include "common/base/heap.h"
#include "common/base/program_pages.h"
#include "common/base/thread.h"
#include "common/base/timer_queue.h"
#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"

namespace {

namespace cfg = agent::config;
namespace log = quillon::log;
namespace st = agent::startup;

// Step 17: one INFO line a second, the first at once, then with the
// once-a-second work.
void livenessLine() { log::INFOF("[main] ticker: %d\n", common::UnixNow()); }
void startLivenessTicker() {
  livenessLine();
  common::EverySecond(livenessLine);
}

// Step 8: the delayed second resolution, 600 s after start-up.
void delayedResolution() {
  common::SleepFor(std::chrono::seconds(600));
  cfg::InitLocalIp(false);
}

// The one-time code of start-up and of the tasks' first runs (the first
// connection of each pool, the first reading of each list) leaves the
// resident set once the first run of every collector row and heartbeat job
// is behind: each comes within two of its periods. A longer wait than an
// hour buys little; a first run after it maps its pages back by itself.
// Profiling under valgrind keeps the pages (AGENT_TEST_KEEP_PAGES): valgrind
// takes released code for unmapped and loses its symbols.
void releaseStartupPages() {
  if (const char* keep = std::getenv("AGENT_TEST_KEEP_PAGES"); keep != nullptr && *keep != '\0')
    return;
  constexpr std::chrono::seconds kLongestWait{3600};
  std::chrono::seconds longest = std::max(agent::cron::alivePeriod(), agent::cron::pluginPeriod());
  for (const auto& row : agent::funcs::Mappers())
    longest = std::max(longest, std::chrono::seconds(row.Interval));
  longest = std::min(longest, kLongestWait);
  common::SleepFor(std::min(2 * longest + std::chrono::seconds(5), kLongestWait));
  (void)common::ReleaseProgramPages();
}

}  // namespace

int main(int argc, char** argv) {
  common::ConfigureHeap();
  // Step 1: streams and signals of the process.
  common::InitProcess();
  agent::rpc::InitGrpcRuntime();
  // The exposed gauge families exist before anything can set them, whether
  // or not the local API is enabled.
  agent::http::InitMetrics();

  // Step 2: the command line.
  const std::string program = argc > 0 ? argv[0] : "agent";
  const std::string defaultConfig = st::DefaultConfigPath(program);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  st::ParseResult parsed = st::ParseFlags(args, defaultConfig);
  if (parsed.outcome == st::ParseOutcome::kHelp) {
    std::cerr << st::Usage(program, defaultConfig);
    common::Exit(0);
  }
  if (parsed.outcome == st::ParseOutcome::kError) {
    std::cerr << parsed.error << "\n" << st::Usage(program, defaultConfig);
    common::Exit(2);
  }
  const st::Options& opt = parsed.options;

  // Step 3: -v wins over everything else.
  if (opt.v) {
    std::cout << st::kVersion << std::endl;
    common::Exit(0);
  }

  // Step 4: the one-shot upload mode.
  if (opt.u) {
    cfg::LoadConfig(opt.c, false);
    agent::funcs::Update(opt.d);
  }

  // Step 5: the configuration record.
  cfg::LoadConfig(opt.c, true);

  // Step 6: the process logger.
  {
    auto l = cfg::Read([](const cfg::GlobalConfig& c) { return c.Log; });
    log::InitLogger(l.Logdir, l.Logprefix, l.Logsuffix, l.Logsize, l.Loglevel);
  }

  // Step 7: the name service; waits here while ZooKeeper cannot be reached.
  agent::ns::InitNameService();

  // Step 8: the agent's own address.
  {
    std::string ip = cfg::Read([](const cfg::GlobalConfig& c) { return c.Ip; });
    if (!cfg::ConfiguredAddress(ip)) {
      log::StdPrintln("[INFO][main][main] ip is not configured,resolve it");
      cfg::InitLocalIp(true);
      common::StartThread("ip-resolve", delayedResolution);
    }
  }

  // Step 9: the two connection pools and their sweeps.
  agent::rpc::InitGrpcCaches();

  // Step 10: whether the cgroup limits apply on this kernel.
  agent::cgroup::SetCGroupSwitch();

  // Step 11: kernel-log keyword refresh.
  common::StartThread("klog-rules", agent::cron::UpdateKlogConf);

  // The delivery pipeline, built in step 12 and given its replay tasks in
  // step 15.
  agent::cache::Pipeline* pipeline = nullptr;

  // Step 12: the receive queue, the batcher's consumer and the batch timer.
  {
    auto p = cfg::Read([](const cfg::GlobalConfig& c) { return c.Package; });
    agent::cache::PipelineOptions options;
    options.queueLen = p.Queuelen;
    pipeline = &agent::cache::Pipeline::BuildProcessPipeline(std::move(options));
    pipeline->StartBatching(p.Frequency);
  }

  // Step 13: the collector table.
  agent::funcs::BuildMappers();

  // Step 14: the data-history samplers.
  agent::cron::InitDataHistory();

  // Step 15: one replay task per buffer directory.
  {
    auto [datadir, datadirgray, gray] = cfg::Read([](const cfg::GlobalConfig& c) {
      return std::tuple{c.Resender.Datadir, c.Resender.Datadirgray, c.Transfer.Gray};
    });
    pipeline->StartReplay(datadir, agent::cache::ReplaySide::kTransfer);
    if (!gray.empty()) pipeline->StartReplay(datadirgray, agent::cache::ReplaySide::kGray);
  }

  // Step 16: plug-in synchronisation and plug-in gauges.
  agent::cron::SyncMinePlugins();

  // Step 17: the version report, the heartbeat-alive task, the log cleaner,
  // the local HTTP interface and the liveness ticker.
  common::StartThread("version-report", agent::cron::ReportVersion);
  common::StartThread("hb-alive", agent::cron::UpdateHeartbeatAlive);
  common::StartThread("log-cleaner", agent::cron::CleanLog);
  common::StartThread("http-loopback", agent::http::StartHttp);
  startLivenessTicker();

  // Step 18: the collector tasks.
  agent::cron::Collect();

  // Steps 19 and 20: the host's memory, then the agent's own limits.
  {
    uint64_t memTotal = 0;
    auto mem = agent::sys::MemInfo();
    if (mem.ok()) {
      memTotal = mem->MemTotal;
    } else {
      log::ERROR("[main] get memory info failed:", mem.error());
    }
    agent::cgroup::StartCGroup(memTotal);
  }

  // Step 21: the proxy settings, user name and password masked.
  for (const char* name : {"http_proxy", "https_proxy"}) {
    const char* v = std::getenv(name);
    std::cout << st::MaskProxy(v ? v : "") << "\n";
  }

  // Step 22.
  std::cout << "[main] start agent success" << std::endl;
  log::INFO("[main] start agent success");

  // Step 23: the start stamp.
  st::catchFatalInfo(cfg::Read([](const cfg::GlobalConfig& c) { return c.Log.Logdir; }));

  // Start-up is over; its pages go once the first runs are behind too.
  common::StartThread("page-release", releaseStartupPages);

  // Steps 24 and 25.
  st::stop();
  log::StdPrintln("[main] stopping agent ok");
  common::Exit(0);
}
