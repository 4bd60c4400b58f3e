// Black-box tests of the heartbeat side: the built agent finds the heartbeat
// test peer through a real ZooKeeper server, reports itself alive and its
// version, fetches the keyword rules and synchronises its plug-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "e2e/agent_process.h"
#include "peers/heartbeat/heartbeat_peer.h"
#include "peers/zookeeper/zk_admin.h"
#include "peers/zookeeper/zookeeper_server.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::HeartbeatPeer;
using Answer = HeartbeatPeer::Answer;

// Each request the peer records is expected to carry this address in its ip field.
constexpr char kIp[] = "127.0.0.2";  // the example configuration's

class Heartbeat : public ::testing::Test {
 protected:
  void SetUp() override {
    // On failure the server's log tail is shown.
    ASSERT_TRUE(zk_.Start().ok()) << zk_.LogTail();
    peer_ = HeartbeatPeer::Start();
    ASSERT_NE(peer_, nullptr);
    brisca::vorn::NameNodeContent record;
    record.set_ip("127.0.0.1");
    record.set_port(peer_->port());
    std::string data;
    record.SerializeToString(&data);
    peers::ZkAdmin admin(zk_.address());
    ASSERT_TRUE(admin.CreateAll("/tessal3/heartbeat").ok());
    ASSERT_TRUE(admin.Create("/tessal3/heartbeat/instance-1", data).ok());
    ASSERT_TRUE(admin.CreateAll("/tessal3/empty").ok());
  }

  // Overrides of the example configuration, each value given as JSON text, with strings carrying
  // their own quotes. Intervals shrink to 1 s and transfer is off. Logs, plug-ins and resend data
  // live inside the temporary directory. Entries in extra replace these defaults key by key.
  std::string config(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> o = {
        {"zk", "\"" + zk_.address() + "\""},
        {"heartbeat.ns", "\"/tessal3/heartbeat\""},
        {"heartbeat.interval", "1"},
        {"heartbeat.alive_interval", "1"},
        {"heartbeat.timeout", "5"},
        {"plugin.dir", "\"" + plugins() + "\""},
        {"transfer.enabled", "false"},
        {"log.logdir", "\"" + (dir_ / "log") + "\""},
        {"log.loglevel", "\"DEBUG\""},
        {"resend", R"({"enabled": false, "splittime": 5, "retentiontime": 86400, "datadir": ")" +
                       (dir_ / "resend") + R"(", "datadirgray": ")" + (dir_ / "resendgray") +
                       R"("})"},
    };
    for (auto& [k, v] : extra) o[k] = v;
    return ExampleConfig(o);
  }

  // Failures here are EXPECTs, so the caller still gets the agent back and its destructor still
  // kills it. Waiting for the signal handlers lets each test's final Wait() expect status 0.
  std::unique_ptr<AgentProcess> start(std::map<std::string, std::string> extra = {}) {
    WriteFile(dir_ / "cfg.json", config(std::move(extra)));
    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"-c", dir_ / "cfg.json"},
                                                dir_.path());
    EXPECT_TRUE(agent->WaitStdout("[main] start agent success\n", 60s)) << agent->Stderr();
    // Until the signal wait a SIGTERM keeps its default effect, and the tests
    // end the agent with one.
    EXPECT_TRUE(agent->WaitSignalWait(30s));
    return agent;
  }

  // The trailing slash lets callers append a name directly, as in plugins() + "a.sh". The
  // directory itself exists only where a test creates it.
  std::string plugins() { return dir_ / "plugin/"; }

  // Everything the process logger has written so far.
  std::string logText() {
    std::string out;
    std::error_code ec;
    // The error_code overload makes a missing log directory yield an empty string instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(dir_ / "log", ec)) {
      if (e.path().filename() != "fatal.log") out += ReadFile(e.path());
    }
    return out;
  }
  // Rereads every log file every 100 ms until the text appears or the timeout passes.
  bool waitLog(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (logText().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  TempDir dir_;
  peers::ZooKeeperServer zk_;
  std::unique_ptr<HeartbeatPeer> peer_;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The peer answers the first two version reports with failures and the keyword-rule request with
// two rules. The agent must keep reporting its version until one report succeeds, then stop.
TEST_F(Heartbeat, LivenessVersionAndKeywordRules) {
  peer_->Script(HeartbeatPeer::kReportVersion, {Answer::Fail(), Answer::Fail()});
  tessal3::KernelLogConfResponse rules;
  auto* k = rules.add_klogconfs();
  k->set_id(1);
  k->set_name("Out of memory");
  k->set_shortname("oom");
  auto* k2 = rules.add_klogconfs();
  k2->set_id(2);
  k2->set_name("I/O error");
  k2->set_shortname("io");
  peer_->Script(HeartbeatPeer::kKernelLogConf, {Answer::Respond(rules)});
  auto agent = start();

  ASSERT_TRUE(peer_->WaitForCalls(HeartbeatPeer::kHeartbeatAlive, 3, 30s));
  ASSERT_TRUE(peer_->WaitForCalls(HeartbeatPeer::kReportVersion, 3, 30s));
  std::this_thread::sleep_for(3s);  // room for a fourth version report that must not come

  auto calls = peer_->Calls();
  std::vector<HeartbeatPeer::Call> alive, version, klog;
  for (const auto& c : calls) {
    if (c.method == HeartbeatPeer::kHeartbeatAlive) alive.push_back(c);
    if (c.method == HeartbeatPeer::kReportVersion) version.push_back(c);
    if (c.method == HeartbeatPeer::kKernelLogConf) klog.push_back(c);
  }
  // Liveness: 1, 2, 3, ... one period (1 s) apart, carrying `ip`.
  auto aliveReqs = peer_->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_GE(aliveReqs.size(), 3u);
  // The count starts at 1 and grows by one per request.
  for (size_t i = 0; i < aliveReqs.size(); ++i) {
    EXPECT_EQ(aliveReqs[i].count(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(aliveReqs[i].ip(), kIp);
  }
  // A 0.1 s tolerance below the 1 s period.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(seconds(alive[i].at - alive[i - 1].at), 0.9);
  EXPECT_TRUE(
      waitLog("[cron][UpdateHeartbeatAlive] Count 2 alive signal got response, timestamp: " +
                  std::to_string(aliveReqs[1].timestamp()) + ", duration:1000000000\n",
              10s))
      << logText();

  // Version report: two failures, then success; three calls a second
  // apart, and none after.
  ASSERT_EQ(version.size(), 3u);
  // Retries are only checked to be at least 0.5 s apart.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(seconds(version[i].at - version[i - 1].at), 0.5);
  for (const auto& r :
       peer_->Requests<tessal3::ReportVersionRequest>(HeartbeatPeer::kReportVersion)) {
    EXPECT_EQ(r.version(), "2.3.10");
    EXPECT_EQ(r.ip(), kIp);
  }
  std::string log = logText();
  size_t failures = 0;
  // The first match needs the Unavailable code; later ones only need the prefix. Any further
  // failed report of whatever kind is therefore counted and breaks the expected two.
  for (size_t p = log.find("[grpc][ReportVersion] failed: rpc error: code = Unavailable");
       p != std::string::npos; p = log.find("[grpc][ReportVersion] failed:", p + 1))
    ++failures;
  EXPECT_EQ(failures, 2u);

  // Keyword rules: fetched at once (before the first version report, which
  // comes after 1 s), stored in the cache.
  ASSERT_GE(klog.size(), 1u);
  EXPECT_EQ(klog.size(), 1u);  // the next one only after 300 s
  EXPECT_LT(klog[0].at, version[0].at);
  EXPECT_TRUE(waitLog("[cron][UpdataKlogConf] 2 klog config updated, count:1\n", 10s)) << log;

  // One connection serves the calls that do not overlap: far fewer dials
  // than calls.
  std::set<std::string> clients;
  // Each distinct client address seen by the peer stands for one connection.
  for (const auto& c : peer_->Calls()) clients.insert(c.peer);
  EXPECT_LE(clients.size(), 4u);
  EXPECT_GE(peer_->Calls().size(), 8u);

  // With the signal wait in place, SIGTERM leads to a clean exit with status 0.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Keyword rules are not scripted, so the peer gives its default answer, which the log shows as an
// empty Items list. A 60 s liveness interval keeps liveness calls rare.
TEST_F(Heartbeat, KeywordAnswerWithoutRulesIsLoggedAndKeepsWaiting) {
  auto agent = start({{"heartbeat.alive_interval", "60"}});
  ASSERT_TRUE(peer_->WaitForCalls(HeartbeatPeer::kKernelLogConf, 1, 30s));
  auto req = peer_->Requests<tessal3::KernelLogConfRequest>(HeartbeatPeer::kKernelLogConf).at(0);
  EXPECT_EQ(req.ip(), kIp);
  // The session id of the recorded request must appear in both log lines checked here.
  EXPECT_TRUE(
      waitLog("[cron][UpdataKlogConf] no klog config be found in count 1: " + req.sessionid(), 10s))
      << logText();
  EXPECT_NE(logText().find(",body: {\"Items\":[],\"SessionId\":\"" + req.sessionid() + "\"}"),
            std::string::npos);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Builds a plug-in definition answer: one monitored script per name, with ids counting from 1 and
// a 60 s frequency, plus the given process names and ports.
tessal3::MonitorItemsResponse monitorItems(std::vector<std::string> scripts,
                                           std::vector<std::string> procs,
                                           std::vector<uint32_t> ports) {
  tessal3::MonitorItemsResponse rsp;
  int64_t id = 1;
  for (auto& s : scripts) {
    auto* m = rsp.add_monitoritems();
    m->set_id(id++);
    m->set_scriptname(s);
    m->set_frequency(60);
  }
  for (auto& p : procs) rsp.add_monitorprocesses()->set_processname(p);
  for (auto p : ports) rsp.add_monitorports(p);
  return rsp;
}

// The plug-in directory starts with a.sh, b.sh, a subdirectory old, and link.sh, a symlink to a
// file outside it. After synchronisation a.sh remains and the other three entries are gone.
// Deleting the symlink leaves its target's content unchanged.
TEST_F(Heartbeat, PluginDirectoryIsPrunedByTheDefinitions) {
  fs::create_directories(plugins() + "old");
  std::ofstream(plugins() + "a.sh") << "a";
  std::ofstream(plugins() + "b.sh") << "b";
  std::ofstream(dir_ / "outside.sh") << "outside";
  fs::create_symlink(dir_ / "outside.sh", plugins() + "link.sh");
  peer_->SetDefault(HeartbeatPeer::kMonitorItems,
                    Answer::Respond(monitorItems({"xa.sh"}, {"sshd"}, {22})));
  auto agent = start();
  // The wait is on the line for old; the lines for b.sh and link.sh are then expected in the
  // output already.
  ASSERT_TRUE(agent->WaitStdout("[cron][syncMinePlugins] Succeed to delete file: old\n", 30s))
      << agent->Stdout();
  std::string out = agent->Stdout();
  EXPECT_NE(out.find("[cron][syncMinePlugins] Succeed to delete file: b.sh\n"), std::string::npos);
  EXPECT_NE(out.find("[cron][syncMinePlugins] Succeed to delete file: link.sh\n"),
            std::string::npos);
  EXPECT_EQ(out.find("delete file: a.sh"), std::string::npos);
  EXPECT_TRUE(fs::exists(plugins() + "a.sh"));
  EXPECT_FALSE(fs::exists(plugins() + "b.sh"));
  EXPECT_FALSE(fs::exists(plugins() + "old"));
  EXPECT_EQ(fs::symlink_status(plugins() + "link.sh").type(), fs::file_type::not_found);
  EXPECT_EQ(ReadFile(dir_ / "outside.sh"), "outside");
  // The definitions request carries the agent's ip.
  auto reqs = peer_->Requests<tessal3::MonitorItemsRequest>(HeartbeatPeer::kMonitorItems);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].ip(), kIp);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Hex digest of a file from the md5sum tool: the first 32 characters of its output, or an empty
// string when nothing was read.
std::string md5sum(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("md5sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out.substr(0, 32);
}

// The definition names run.sh with a 1 s frequency and the script's own md5. The agent keeps the
// file and runs it, and each run appends one line to ran.txt. At least two runs are expected
// within 30 s.
TEST_F(Heartbeat, DefinitionsReachThePluginTablesAndRun) {
  fs::create_directories(plugins());
  std::string script = plugins() + "run.sh";
  WriteFile(script, "#!/bin/sh\necho ran >> '" + (dir_ / "ran.txt") + "'\n");
  fs::permissions(script, fs::perms(0755));
  tessal3::MonitorItemsResponse rsp = monitorItems({"run.sh"}, {}, {});
  rsp.mutable_monitoritems(0)->set_frequency(1);
  rsp.mutable_monitoritems(0)->set_scriptmd5(md5sum(script));
  rsp.mutable_monitoritems(0)->set_scripttimeout(5);
  peer_->SetDefault(HeartbeatPeer::kMonitorItems, Answer::Respond(rsp));
  auto agent = start();
  // Number of runs so far: 0 while ran.txt does not exist, since ReadFile then returns an empty
  // string.
  auto runs = [&] {
    std::string ran = ReadFile(dir_ / "ran.txt");
    return std::count(ran.begin(), ran.end(), '\n');
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (runs() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  EXPECT_GE(runs(), 2) << agent->Stdout();
  EXPECT_TRUE(fs::exists(script));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// Two agents in turn: the first has a plug-in directory that was never created, the second has
// plugin.dir pointing at a plain file.
TEST_F(Heartbeat, MissingPluginDirIsEmptyAndAnUnlistableOneEndsTheSynchronisation) {
  // Missing: nothing to prune, the synchronisation goes on every period.
  {
    auto agent = start();
    ASSERT_TRUE(peer_->WaitForCalls(HeartbeatPeer::kMonitorItems, 3, 30s));
    // For a missing directory, nothing about the synchronisation reaches standard output; its only
    // trace is the log line.
    EXPECT_EQ(agent->Stdout().find("[cron][syncMinePlugins]"), std::string::npos);
    EXPECT_TRUE(waitLog("[cron][syncMinePlugins] mine plugins is null,clear all plugins", 10s));
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
  // Unlistable (a plain file): its line, and no definition is fetched again.
  peer_->Clear();
  // Clear() above forgets the first agent's calls, so the counts below cover the second agent
  // only.
  WriteFile(dir_ / "plainfile", "x");
  auto agent = start({{"plugin.dir", "\"" + (dir_ / "plainfile") + "\""}});
  ASSERT_TRUE(agent->WaitStdout(
      "[cron][syncMinePlugins] Read dir error: " + (dir_ / "plainfile") + "\n", 30s))
      << agent->Stdout();
  std::this_thread::sleep_for(3s);
  // One definitions call in 3 s of a 1 s period shows the synchronisation stopped after the error.
  EXPECT_EQ(peer_->CallCount(HeartbeatPeer::kMonitorItems), 1u);
  EXPECT_GE(peer_->CallCount(HeartbeatPeer::kHeartbeatAlive), 3u);  // the others go on
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// With a zero timeout, each liveness call fails with DeadlineExceeded and the peer records none of
// them. The request line must be logged before the failure line.
TEST_F(Heartbeat, ZeroTimeoutAndAMissingInstanceAreLogged) {
  {
    auto agent = start({{"heartbeat.timeout", "0"}});
    std::string addr = peer_->address();
    ASSERT_TRUE(waitLog("[grpc][MineHeartbeatAlive]get response from hbs " + addr +
                            " failed: rpc error: code = DeadlineExceeded",
                        30s))
        << logText();
    std::string log = logText();
    size_t request = log.find("[grpc][MineHeartbeatAlive] request to hbs " + addr + ",body: ");
    size_t failure = log.find("[grpc][MineHeartbeatAlive]get response from hbs ");
    EXPECT_LT(request, failure);
    EXPECT_TRUE(
        waitLog("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 1: "
                "rpc error: code = DeadlineExceeded",
                10s));
    EXPECT_TRUE(peer_->Calls().empty());
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
  }
  // The first agent's logs are removed, so waitLog finds only the second agent's lines.
  fs::remove_all(dir_ / "log");
  // /tessal3/empty holds no instance, so the agent has no address to dial and logs an empty one
  // after "add:".
  auto agent = start({{"heartbeat.ns", "\"/tessal3/empty\""}});
  EXPECT_TRUE(waitLog("[grpc][MineHeartbeatAlive] connect to hbs failed, add:, error:", 30s))
      << logText();
  EXPECT_TRUE(waitLog("[grpc][MineKernelLogKeywords] connect to hbs failed, add:, error:", 10s));
  EXPECT_TRUE(peer_->Calls().empty());
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

}  // namespace
}  // namespace e2e
