// Black-box tests of what the heartbeat service asks the agent to watch: the
// built agent takes the watched processes, the ports and the kernel-log
// keyword rules from the heartbeat test peer (found through a real ZooKeeper
// server) and delivers the values it measures on this host to the back-end
// test peer's transfer service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/backend/backend_peer.h"
#include "peers/heartbeat/heartbeat_peer.h"
#include "peers/zookeeper/loopback.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::HeartbeatPeer;
using MetricValue = tessal3::TransferRequest::MetricValue;

constexpr int64_t kPeriod = 3;  // transfer.interval: the period of the rows under test

std::string nodeRecord(int port) {
  brisca::vorn::NameNodeContent record;
  record.set_ip("127.0.0.1");
  record.set_port(port);
  std::string data;
  record.SerializeToString(&data);
  return data;
}

class WatchedItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(zk_.Start().ok()) << zk_.LogTail();
    transfer_ = peers::BackendPeer::Start();
    ASSERT_NE(transfer_, nullptr);
    hbs_ = HeartbeatPeer::Start();
    ASSERT_NE(hbs_, nullptr);
    peers::ZkAdmin admin(zk_.address());
    ASSERT_TRUE(admin.CreateAll("/tessal3/transfer").ok());
    ASSERT_TRUE(admin.Create("/tessal3/transfer/instance-1", nodeRecord(transfer_->port())).ok());
    ASSERT_TRUE(admin.CreateAll("/tessal3/heartbeat").ok());
    ASSERT_TRUE(admin.Create("/tessal3/heartbeat/instance-1", nodeRecord(hbs_->port())).ok());
  }

  std::unique_ptr<AgentProcess> start(std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> o = {
        {"zk", "\"" + zk_.address() + "\""},
        {"heartbeat.ns", "\"/tessal3/heartbeat\""},
        {"heartbeat.interval", "1"},
        {"heartbeat.alive_interval", "60"},
        {"heartbeat.timeout", "5"},
        {"plugin.dir", "\"" + (dir_ / "plugin/") + "\""},
        {"transfer.addr", "\"\""},
        {"transfer.ns", "\"/tessal3/transfer\""},
        {"transfer.interval", std::to_string(kPeriod)},
        {"transfer.timeout", "5"},
        {"interval", R"({"cpu": 60, "net": 60, "mem": 60, "load": 60, "diskio": 60, "agent": 60})"},
        {"package", R"({"size": 1000, "frequency": 1, "queuelen": 100000})"},
        {"log.logdir", "\"" + (dir_ / "log") + "\""},
        {"log.loglevel", "\"DEBUG\""},
        {"resend", R"({"enabled": false, "splittime": 5, "retentiontime": 86400, "datadir": ")" +
                       (dir_ / "resend") + R"(", "datadirgray": ")" + (dir_ / "resendgray") +
                       R"("})"},
    };
    WriteFile(dir_ / "cfg.json", ExampleConfig(o));
    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"-c", dir_ / "cfg.json"},
                                                dir_.path(), std::move(env));
    EXPECT_TRUE(agent->WaitStdout("[main] start agent success\n", 60s)) << agent->Stderr();
    return agent;
  }

  // Every value of `metric` the transfer peer has received, in arrival order.
  std::vector<MetricValue> received(const std::string& metric) const {
    std::vector<MetricValue> out;
    for (const auto& r : transfer_->Updates())
      for (const auto& v : r.metricvalues())
        if (v.metric() == metric) out.push_back(v);
    return out;
  }

  // Polls `done` every 500 ms until it holds or the deadline passes.
  template <class F>
  static bool waitUntil(F done, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(500ms);
    }
    return true;
  }

  // Everything the process logger has written so far (for failure messages).
  std::string logText() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "log", ec)) out += ReadFile(e.path());
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
  }

  TempDir dir_;
  peers::ZooKeeperServer zk_;
  std::unique_ptr<peers::BackendPeer> transfer_;
  std::unique_ptr<HeartbeatPeer> hbs_;
};

// A child process of the test (stdin, stdout and stderr on /dev/null), killed
// and reaped with the object.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, "/usr/bin/sleep", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

int64_t openFiles(pid_t pid) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A field of a /proc file of the form "Key:   value kB", in its unit.
int64_t procField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string k;
  int64_t v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
  }
  return -1;
}

// Whether `pid` has finished starting and sleeps: its resident set, which the
// test compares with the agent's value, no longer grows.
bool asleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  std::getline(in, wchan);
  // "0" where the kernel hides where tasks wait: nothing to wait for then.
  return wchan == "0" || wchan.find("nanosleep") != std::string::npos;
}

TEST_F(WatchedItems, WatchedProcessesGiveTheirValues) {
  // Names no other process on this shared host carries: a sleep started
  // through a link of a name of its own (matched by the base name of the
  // program, type 1) and one whose argument is unique (matched in the
  // arguments, type 2).
  const std::string me = std::to_string(getpid());
  const std::string cmdName = "e2esleep" + me;
  const std::string argName = "7200." + me;
  const std::string absent = "e2e-absent-" + me;
  fs::create_symlink("/usr/bin/sleep", dir_ / cmdName);
  Child byCmd({dir_ / cmdName, "7200"});
  Child byArg({"sleep", argName});
  ASSERT_GT(byCmd.pid(), 0);
  ASSERT_GT(byArg.pid(), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return asleep(byCmd.pid()) && asleep(byArg.pid()); }, 30s));

  tessal3::MonitorItemsResponse rsp;
  auto add = [&](const std::string& name, int type) {
    auto* p = rsp.add_monitorprocesses();
    p->set_processname(name);
    p->set_processtype(type);
  };
  add(cmdName, 1);
  add(argName, 2);
  add(absent, 1);
  hbs_->SetDefault(HeartbeatPeer::kMonitorItems, HeartbeatPeer::Answer::Respond(rsp));
  auto agent = start();

  struct Watched {
    std::string name, type;
    pid_t pid;
    std::string processTag() const { return "process=" + name + ",type=" + type; }
    std::string pidTag() const {
      return "process=" + name + ",pid=" + std::to_string(pid) + ",type=" + type;
    }
  };
  const std::vector<Watched> watched = {{cmdName, "cmd", byCmd.pid()},
                                        {argName, "arg", byArg.pid()}};
  const std::vector<std::string> perPid = {
      "sys.host.process.open.file",    "sys.host.process.etime", "sys.host.process.cpu.usage",
      "sys.host.process.memory.usage", "sys.host.process.rss",   "sys.host.process.alive"};

  // Metric -> tag -> values.
  std::map<std::string, std::map<std::string, std::vector<MetricValue>>> got;
  auto collect = [&] {
    got.clear();
    for (const auto& r : transfer_->Updates())
      for (const auto& v : r.metricvalues())
        if (v.metric().rfind("sys.host.process.", 0) == 0 &&
            v.tags().find("process=") != std::string::npos)
          got[v.metric()][v.tags()].push_back(v);
  };
  // Done when every per-pid value (the CPU one needs a pass of the sampler)
  // and the alive value of a later collection, which carries the tag of the
  // pid, have arrived for both, and the absent one has reported.
  auto complete = [&] {
    collect();
    for (const auto& w : watched) {
      for (const auto& m : perPid)
        if (got[m][w.pidTag()].empty()) return false;
      // The per-pid alive values and the later process-level one share a tag.
      if (got["sys.host.process.alive"][w.pidTag()].size() < 2) return false;
    }
    return !got["sys.host.process.alive"]["process=" + absent + ",type=cmd"].empty();
  };
  ASSERT_TRUE(waitUntil(complete, 120s)) << logText();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const int64_t memTotalKiB = procField("/proc/meminfo", "MemTotal:");
  ASSERT_GT(memTotalKiB, 0);
  for (const auto& w : watched) {
    SCOPED_TRACE(w.name);
    // The first collection of the new record: alive 1 with the record's tag.
    const auto& first = got["sys.host.process.alive"][w.processTag()];
    ASSERT_FALSE(first.empty());
    for (const auto& v : first) EXPECT_EQ(v.value(), 1);
    // Values of no other pid and no other tag form.
    for (const auto& [metric, byTag] : got)
      for (const auto& [tag, vs] : byTag)
        if (tag.find("process=" + w.name + ",") == 0) {
          EXPECT_TRUE(tag == w.pidTag() ||
                      (tag == w.processTag() && metric == "sys.host.process.alive"))
              << metric << " " << tag;
        }

    const int64_t rss = procField("/proc/" + std::to_string(w.pid) + "/status", "VmRSS:") * 1024;
    ASSERT_GT(rss, 0);
    for (const auto& v : got["sys.host.process.rss"][w.pidTag()])
      EXPECT_NEAR(v.value(), static_cast<double>(rss), 256 * 1024);
    for (const auto& v : got["sys.host.process.memory.usage"][w.pidTag()])
      EXPECT_NEAR(v.value(), static_cast<double>(rss) * 100 / (memTotalKiB * 1024.0), 0.11);
    for (const auto& v : got["sys.host.process.open.file"][w.pidTag()])
      EXPECT_EQ(v.value(), openFiles(w.pid));
    for (const auto& v : got["sys.host.process.etime"][w.pidTag()]) {
      EXPECT_GE(v.value(), 0);
      EXPECT_LE(v.value(), elapsed + 2);
    }
    for (const auto& v : got["sys.host.process.cpu.usage"][w.pidTag()]) {
      EXPECT_GE(v.value(), 0);
      EXPECT_LT(v.value(), 5);  // a sleeping process
    }
    for (const auto& v : got["sys.host.process.alive"][w.pidTag()]) EXPECT_EQ(v.value(), 1);
  }
  // A watched process that nothing matches: alive 0 with the record's tag.
  for (const auto& [tag, vs] : got["sys.host.process.alive"]) {
    if (tag.find(absent) == std::string::npos) continue;
    EXPECT_EQ(tag, "process=" + absent + ",type=cmd");
    for (const auto& v : vs) EXPECT_EQ(v.value(), 0);
  }
  for (const auto& [metric, byTag] : got)
    for (const auto& [tag, vs] : byTag)
      for (const auto& v : vs) {
        EXPECT_EQ(v.metrictype(), "gauge") << metric;
        EXPECT_EQ(v.frequency(), kPeriod) << metric;
        EXPECT_EQ(v.endpoint(), "127.0.0.2") << metric;
      }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Stderr();
}

bool bindsOnLoopback(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port of 127.0.0.1 below the ephemeral range that no TCP or UDP socket
// holds: no outgoing connection of another process on this host takes it by
// chance while the test runs, so it stays closed.
int closedPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  for (int port = low - 1 - getpid() % 4000; port > 1024; --port)
    if (bindsOnLoopback(SOCK_STREAM, port) && bindsOnLoopback(SOCK_DGRAM, port)) return port;
  return -1;
}

TEST_F(WatchedItems, WatchedPortsTellWhetherSomethingListens) {
  int open = 0;
  int fd = peers::ListenLoopback(0, &open);
  ASSERT_GE(fd, 0);
  const int closed = closedPort();
  ASSERT_GT(closed, 0);
  tessal3::MonitorItemsResponse rsp;
  rsp.add_monitorports(static_cast<uint32_t>(open));
  rsp.add_monitorports(static_cast<uint32_t>(closed));
  hbs_->SetDefault(HeartbeatPeer::kMonitorItems, HeartbeatPeer::Answer::Respond(rsp));
  auto agent = start();

  const std::string openTag = "port=" + std::to_string(open);
  const std::string closedTag = "port=" + std::to_string(closed);
  // Collection time stamp -> the tags and values of that collection, in order.
  std::map<int64_t, std::vector<std::pair<std::string, double>>> runs;
  auto both = [&] {
    runs.clear();
    for (const auto& v : received("sys.host.port.alive"))
      runs[v.timestamp()].emplace_back(v.tags(), v.value());
    for (const auto& [stamp, r] : runs)
      if (r.size() == 2) return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(both, 120s)) << logText();
  const std::vector<std::pair<std::string, double>> want = {{openTag, 1.0}, {closedTag, 0.0}};
  for (const auto& [stamp, r] : runs) {
    // Every collection measures the ports in the order of the list (one
    // before the synchronisation has no value; a command that overran its
    // limit on this loaded host would end a collection early).
    ASSERT_LE(r.size(), want.size()) << stamp;
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], want[i]) << stamp;
  }
  for (const auto& v : received("sys.host.port.alive")) {
    EXPECT_EQ(v.metrictype(), "gauge");
    EXPECT_EQ(v.frequency(), kPeriod);
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Stderr();
  ::close(fd);
}

// A system-log line of `at` in the local time ("Dec  5 10:00:00" form, the
// day padded with a blank).
std::string syslogLine(time_t at, const std::string& rest) {
  tm t{};
  localtime_r(&at, &t);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &t);
  return std::string(stamp) + " e2ehost " + rest + "\n";
}

void appendFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST_F(WatchedItems, KernelLogMatchesArriveAsCounts) {
  tessal3::KernelLogConfResponse rules;
  auto rule = [&](int64_t id, const std::string& name, const std::string& shortName) {
    auto* k = rules.add_klogconfs();
    k->set_id(id);
    k->set_name(name);
    k->set_shortname(shortName);
  };
  rule(1, "Out of memory", "oom");
  rule(2, "I/O error", "io");
  rule(3, "never seen [0-9]+", "none");
  hbs_->SetDefault(HeartbeatPeer::kKernelLogConf, HeartbeatPeer::Answer::Respond(rules));

  const std::string syslog = dir_ / "messages";
  const time_t now = time(nullptr);
  WriteFile(syslog,
            syslogLine(now - 600, "kernel: [1234.567] Out of memory: Killed process 42 (x)") +
                syslogLine(now - 590, "kernel: [1235.000] Buffer I/O error on dev sda1") +
                syslogLine(now - 580, "sshd[77]: Out of memory in a daemon, not the kernel") +
                syslogLine(now - 570, "kernel: [1236.100] usb 1-1: new high-speed USB device") +
                syslogLine(now - 560, "kernel: Out of memory: no machine time on this one"));
  auto agent = start({{"AGENT_TEST_SYSLOG", syslog}});

  // Tag -> the number of values 1 received so far; also checks that each
  // collection gives a rule either its matches or a single 0.
  std::map<std::string, int> ones;
  std::set<int64_t> collectionsWithZeroForNone;
  std::map<int64_t, std::map<std::string, std::vector<double>>> runs;
  auto tally = [&] {
    ones.clear();
    runs.clear();
    for (const auto& v : received("sys.host.kernel.log")) {
      runs[v.timestamp()][v.tags()].push_back(v.value());
      if (v.value() == 1) ++ones[v.tags()];
      EXPECT_EQ(v.metrictype(), "gauge");
      EXPECT_EQ(v.frequency(), kPeriod);
    }
    for (const auto& [stamp, byTag] : runs) {
      for (const auto& [tag, vs] : byTag) {
        EXPECT_TRUE(tag == "type=oom" || tag == "type=io" || tag == "type=none") << tag;
        const bool zero = vs.size() == 1 && vs[0] == 0;
        const bool allOnes = std::all_of(vs.begin(), vs.end(), [](double x) { return x == 1; });
        EXPECT_TRUE(zero || allOnes) << stamp << " " << tag;
      }
      if (byTag.count("type=none")) collectionsWithZeroForNone.insert(stamp);
    }
  };
  auto reached = [&](int oom, int io) {
    return [&, oom, io] {
      tally();
      return ones["type=oom"] >= oom && ones["type=io"] >= io &&
             !collectionsWithZeroForNone.empty();
    };
  };
  ASSERT_TRUE(waitUntil(reached(2, 1), 120s)) << logText();

  // Lines written later are counted too; a last line without its line end
  // only once it is complete.
  const time_t later = time(nullptr);
  std::string partial = syslogLine(later, "kernel: [1301.000] end_request: I/O error");
  partial.pop_back();
  appendFile(syslog, syslogLine(later, "kernel: [1300.000] Out of memory: again") + partial);
  ASSERT_TRUE(waitUntil(reached(3, 1), 60s)) << logText();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kPeriod + 1));
  tally();
  EXPECT_EQ(ones["type=io"], 1);
  appendFile(syslog, "\n");
  ASSERT_TRUE(waitUntil(reached(3, 2), 60s)) << logText();
  // Two more collections: nothing is counted twice.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kPeriod + 1));
  tally();
  EXPECT_EQ(ones["type=oom"], 3);
  EXPECT_EQ(ones["type=io"], 2);
  EXPECT_EQ(ones["type=none"], 0);
  // A collection after the last match gives a single 0 for every rule.
  int64_t lastMatch = 0;
  for (const auto& [stamp, byTag] : runs)
    for (const auto& [tag, vs] : byTag)
      if (vs.size() > 0 && vs[0] == 1) lastMatch = stamp;
  const std::map<std::string, std::vector<double>> idle = {
      {"type=oom", {0}}, {"type=io", {0}}, {"type=none", {0}}};
  bool idleAfter = false;
  for (auto it = runs.upper_bound(lastMatch); it != runs.end(); ++it)
    idleAfter = idleAfter || it->second == idle;
  EXPECT_TRUE(idleAfter);
  // The second of the last kernel line is kept for the next start.
  EXPECT_EQ(ReadFile(dir_ / "log/kernel.record"), std::to_string(later));

  // After a restart the whole file is read again: lines older than the
  // kept second are skipped, the lines of that very second count again.
  agent->Signal(SIGKILL);
  EXPECT_EQ(agent->Wait(), 128 + SIGKILL);
  transfer_->Clear();
  agent = start({{"AGENT_TEST_SYSLOG", syslog}});
  collectionsWithZeroForNone.clear();
  ASSERT_TRUE(waitUntil(reached(1, 1), 120s)) << logText();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kPeriod + 1));
  tally();
  EXPECT_EQ(ones["type=oom"], 1);
  EXPECT_EQ(ones["type=io"], 1);
  EXPECT_EQ(ones["type=none"], 0);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(60s), 0) << agent->Stderr();
}

}  // namespace
}  // namespace e2e
