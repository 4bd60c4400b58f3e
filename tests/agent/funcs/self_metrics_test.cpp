// The agent's self metrics and the process CPU samplers on this host: the
// agent's own figures against /proc/self, fake updater processes, the address
// probe against a loopback listener, the retry counters, and two sleeping
// processes of the test watched by argument.
#include "agent/funcs/self_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/cache/counters.h"
#include "agent/config/config.h"
#include "agent/funcs/package_state.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/process_metrics.h"
#include "agent/funcs/process_status.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "peers/zookeeper/loopback.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using std::chrono::seconds;
using std::chrono::steady_clock;

using agenttest::VmRssMiB;

std::vector<std::string> names(const MetricList& l) {
  std::vector<std::string> out;
  for (const auto& v : l) out.push_back(v.metric());
  return out;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Children of the test, killed with their process groups at the end.
class Children {
 public:
  ~Children() {
    for (auto& c : kids_) {
      (void)c->KillGroup(SIGKILL);  // refused only when it already ended
      (void)c->Wait();              // the kill's status is expected
    }
  }
  std::shared_ptr<sys::Child> Start(const std::string& program, std::vector<std::string> args) {
    kids_.push_back(sys::Child::Start(sys::Command{program, std::move(args), false, false}));
    return kids_.back();
  }

 private:
  std::vector<std::shared_ptr<sys::Child>> kids_;
};

const MetricList kNone{};

// The updater is looked for across the whole host, so two runs of this test
// at once (the normal and the sanitizer build) would see each other's fake
// updaters: a host-wide lock, held for the test, keeps them apart.
class HostUpdaterLock {
 public:
  HostUpdaterLock() : fd_(::open("/tmp/agent-funcs-self-test.lock", O_RDWR | O_CREAT, 0600)) {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);  // without the lock the test runs unguarded
  }
  ~HostUpdaterLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

TEST(AgentMetricsTest, OwnFiguresAndTheUpdaterWhenExactlyOneRuns) {
  HostUpdaterLock hostLock;
  agenttest::TempDir tmp("updater");
  const std::filesystem::path dir = tmp.path();
  const auto script = dir / "agent-update/bin/agent-update";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\nsleep 600\n";
  ::chmod(script.c_str(), 0755);

  {
    LogCapture logs;
    const int64_t before = VmRssMiB(::getpid());
    auto got = AgentMetrics().value_or(kNone);
    const int64_t after = VmRssMiB(::getpid());
    EXPECT_EQ(names(got),
              (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                        "sys.host.agent.memory.used"}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value(), 1);
    EXPECT_EQ(got[1].value(), 0);  // not measured yet
    // The resident size may move while the collector runs: it lies between
    // what /proc showed just before and just after.
    EXPECT_GE(got[2].value(), static_cast<double>(std::min(before, after)) - 1);
    EXPECT_LE(got[2].value(), static_cast<double>(std::max(before, after)) + 1);
    auto errors = logs.Texts(quillon::log::kError);
    EXPECT_TRUE(anyContains(errors, "[funcs][AgentMetrics] get agent cpu by pid failed:"));
    EXPECT_TRUE(anyContains(
        errors, "[funcs][AgentMetrics] get agent update pid failed: process not exist"));
  }

  addProcessStat(static_cast<int32_t>(::getpid()), 42.25);
  EXPECT_EQ(AgentMetrics().value_or(kNone).at(1).value(), 42.2);

  Children kids;
  auto one = kids.Start(script.string(), {});
  ASSERT_TRUE(one->StartError().ok()) << one->StartError().message();
  // Until the shell has exec'd the script, its command line is the test's.
  auto deadline = steady_clock::now() + seconds(30);
  while (!getPid().ok() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto pid = getPid();
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(*pid, std::to_string(one->Pid()));
  {
    // Lookups at the same time (several agents on one host) do not see each
    // other as updaters.
    std::vector<std::thread> lookups;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
      lookups.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto p = getPid();
          if (!p.ok() || *p != std::to_string(one->Pid())) ++wrong;
        }
      });
    }
    for (auto& t : lookups) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
  {
    LogCapture logs;
    auto got = AgentMetrics().value_or(kNone);
    EXPECT_EQ(names(got),
              (std::vector<std::string>{
                  "sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used",
                  "sys.host.agentupdate.cpu.usage", "sys.host.agentupdate.memory.used"}));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].value(), 0);
    EXPECT_NEAR(got[4].value(), static_cast<double>(VmRssMiB(one->Pid())), 1.0);
    EXPECT_TRUE(anyContains(logs.Texts(quillon::log::kError),
                            "[funcs][AgentMetrics] get agent update cpu by pid failed:"));
  }
  addProcessStat(one->Pid(), 3.5);
  EXPECT_EQ(AgentMetrics().value_or(kNone).at(3).value(), 3.5);

  auto two = kids.Start(script.string(), {});
  deadline = steady_clock::now() + seconds(30);
  while (getPid().ok() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(getPid().error().message(), "multiple process");
  {
    LogCapture logs;
    EXPECT_EQ(AgentMetrics().value_or(kNone).size(), 3u);
    EXPECT_TRUE(anyContains(logs.Texts(quillon::log::kError),
                            "[funcs][AgentMetrics] get agent update pid failed: multiple process"));
  }
}

// Answers one HTTP request on a loopback port with 404.
class NotFoundServer {
 public:
  explicit NotFoundServer(size_t bodySize = 9) {
    fd_ = peers::ListenLoopback(0, &port_);
    thread_ = std::thread([this, bodySize] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      request_ = req;
      const std::string rsp =
          "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n" +
          std::string(bodySize, 'x');
      (void)::send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~NotFoundServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string request_;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void setWget(const std::string& addr) {
  config::Write([&](config::GlobalConfig& c) { c.Plugin.Wget = addr; });
}

TEST(AgentAddrResolutionTest, AnsweredAddressGivesZeroClosedPortOne) {
  // Loopback only: no proxy of the environment may take the request.
  for (const char* v :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(v);
  }
  {
    NotFoundServer server;
    setWget("http://127.0.0.1:" + std::to_string(server.port()) + "/plugins/");
    auto got = AgentAddrResolution().value_or(kNone);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].metric(), "sys.host.agent.addr.resolution");
    EXPECT_EQ(got[0].value(), 0);
    EXPECT_TRUE(got[0].tags().empty());
    EXPECT_EQ(server.request_.rfind("GET /plugins/ HTTP/1.1\r\n", 0), 0u) << server.request_;
  }
  {
    // A large page answers too; the probe does not read it whole.
    NotFoundServer server(1 << 20);
    setWget("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(AgentAddrResolution().value_or(kNone).at(0).value(), 0);
  }
  setWget("http://127.0.0.1:" + std::to_string(peers::FreeLoopbackPort()) + "/plugins/");
  EXPECT_EQ(AgentAddrResolution().value_or(kNone).at(0).value(), 1);
  setWget("");
  EXPECT_EQ(AgentAddrResolution().value_or(kNone).at(0).value(), 1);
  // Plain http:// probes keep libcurl and its TLS libraries out of the process.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
}

TEST(AgentRetryTest, FollowsTheBatcherCounters) {
  cache::TransferRetryNum += 3;
  cache::TransferGrayRetryNum += 1;
  auto got = AgentRetry().value_or(kNone);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metric(), "sys.host.agent.retry");
  EXPECT_EQ(got[0].value(), static_cast<double>(cache::TransferRetryNum.load()));
  EXPECT_EQ(got[1].metric(), "sys.host.agent.gray.retry");
  EXPECT_EQ(got[1].value(), static_cast<double>(cache::TransferGrayRetryNum.load()));
  const double before = got[0].value();
  cache::TransferRetryNum += 2;
  EXPECT_EQ(AgentRetry().value_or(kNone).at(0).value(), before + 2);  // never reset
}

TEST(ProcessCpuTest, BusyThreadAndVanishedPid) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const double pct = GetPIDCPUPercent(static_cast<int32_t>(::getpid()));
  stop = true;
  busy.join();
  // One busy thread: some share, at most the machine's processors.
  EXPECT_GT(pct, 5);
  EXPECT_LT(pct, 100.0 * std::thread::hardware_concurrency() + 50);

  // A pid that no process has.
  LogCapture logs;
  EXPECT_EQ(GetPIDCPUPercent(0x7ffffff0), 0);
  EXPECT_TRUE(anyContains(logs.Texts(quillon::log::kError),
                          "[funcs][GetPIDCPUPercent] Get process error:"));
  EXPECT_FALSE(getProcessStat(0x7ffffff0).ok());
}

TEST(ProcessCpuTest, ListsTheProcessesOnlyWhileSomeAreWatched) {
  // A "ps" found first in PATH that counts its runs and lists no process.
  char tmpl[] = "/tmp/agent-ps-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path runs = dir / "runs";
  std::ofstream(dir / "ps") << "#!/bin/sh\necho run >> '" << runs.string()
                            << "'\necho 'USER PID %CPU %MEM COMMAND'\n";
  std::filesystem::permissions(dir / "ps", std::filesystem::perms::owner_all);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  SetMonitorProcesses({});
  UpdateCommonProcessStat();
  const int idle = count();
  tessal3::MonitorProcess mp;
  mp.set_processname("no-such-process-of-the-test");
  mp.set_processtype(2);
  SetMonitorProcesses({mp});
  UpdateCommonProcessStat();
  const int watching = count();
  SetMonitorProcesses({});
  ::setenv("PATH", path.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  EXPECT_EQ(idle, 0);
  EXPECT_EQ(watching, 1);
}

TEST(ProcessHostTest, TwoSleepingProcessesOfTheTestAreWatched) {
  // An argument no other process of the host has.
  const std::string arg = std::to_string(900000 + ::getpid() % 90000);
  Children kids;
  auto a = kids.Start("sleep", {arg});
  auto b = kids.Start("sleep", {arg});
  ASSERT_TRUE(a->StartError().ok() && b->StartError().ok());
  tessal3::MonitorProcess mp;
  mp.set_processname(arg);
  mp.set_processtype(2);
  SetMonitorProcesses({mp});

  const std::string tagA = "process=" + arg + ",pid=" + std::to_string(a->Pid()) + ",type=arg";
  const std::string tagB = "process=" + arg + ",pid=" + std::to_string(b->Pid()) + ",type=arg";
  auto perPid = [](const MetricList& l, const std::string& tag) {
    MetricList out;
    for (const auto& v : l) {
      if (v.tags() == tag) out.push_back(v);
    }
    return out;
  };
  // Both children have exec'd sleep once both match.
  MetricList got;
  auto deadline = steady_clock::now() + seconds(30);
  do {
    got = ProcessMetricsSafe().value_or(kNone);
  } while ((perPid(got, tagA).empty() || perPid(got, tagB).empty()) &&
           steady_clock::now() < deadline);

  UpdateCommonProcessStat();  // "ps aux" lines holding the argument: both sleeps
  got = ProcessMetricsSafe().value_or(kNone);
  ASSERT_FALSE(got.empty());
  // The first value is the watched process's own alive, tagged by the last
  // pid of the collection before.
  EXPECT_EQ(got[0].metric(), "sys.host.process.alive");
  EXPECT_EQ(got[0].tags(), a->Pid() < b->Pid() ? tagB : tagA);
  got.erase(got.begin());
  for (const auto& tag : {tagA, tagB}) {
    auto values = perPid(got, tag);
    EXPECT_EQ(names(values), (std::vector<std::string>{
                                 "sys.host.process.open.file", "sys.host.process.etime",
                                 "sys.host.process.cpu.usage", "sys.host.process.memory.usage",
                                 "sys.host.process.rss", "sys.host.process.alive"}))
        << tag;
    if (values.size() != 6) continue;
    EXPECT_GE(values[0].value(), 3);  // stdin, stdout, stderr
    EXPECT_GE(values[1].value(), 0);
    EXPECT_LT(values[1].value(), 600);
    EXPECT_LT(values[2].value(), 50);  // sleeping
    EXPECT_GT(values[4].value(), 0);
    EXPECT_EQ(values[5].value(), 1);
    for (const auto& v : values) EXPECT_EQ(v.metrictype(), "gauge");
  }
  SetMonitorProcesses({});

  // The counts of the host itself.
  auto states = ProcessStatus().value_or(kNone);
  ASSERT_EQ(states.size(), 4u);
  double sleeping = 0;
  for (const auto& v : states) {
    if (v.metric() == "sys.host.process.count.status.s") sleeping = v.value();
  }
  EXPECT_GE(sleeping, 2);
  auto threads = ProcessPercent().value_or(kNone);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_GE(threads[1].value(), 3);
  EXPECT_GT(threads[0].value(), 0);
}

}  // namespace
}  // namespace agent::funcs
