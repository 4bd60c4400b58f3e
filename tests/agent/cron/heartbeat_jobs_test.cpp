/*
 * Tests the heartbeat cron jobs against an in-process HeartbeatPeer. The peer answers each gRPC
 * method from a per-method script and records the requests it gets. Covered are alive signals with
 * a wrapping count, kernel-log rule sync, version reporting with retries, and monitor-item sync.
 * That sync fills the plug-in tables and the watched process and port lists, and prunes the
 * plug-in directory. The fixture empties the client pool, points the "heartbeatns" instances at
 * the peer, records plug-in runs instead of running scripts, and installs a skip clock so periods
 * take no real time. TearDown stops every plug-in task before removing the clock they sleep on.
 */
#include "agent/cron/heartbeat_jobs.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/funcs/package_state.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/rpc_test_env.h"
#include "agent/plugins/plugins.h"
#include "agent/plugins/scheduler.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "common/base/clock.h"
#include "peers/heartbeat/heartbeat_peer.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using peers::HeartbeatPeer;
using Answer = HeartbeatPeer::Answer;

// A clock whose sleeps return at once and move it on; they are recorded.
using SkipClock = agenttest::FakeClock;

class HeartbeatJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Emptying the pool keeps a cached connection to an earlier test's peer from being reused.
    rpctest::EmptyPool(rpc::HbsGrpcCache());
    peer = HeartbeatPeer::Start();
    ASSERT_NE(peer, nullptr);
    dir = tmp.path();
    config::Write([&](config::GlobalConfig& c) {
      c.Ip = rpctest::kIp;
      c.Heartbeat.Timeout = 5;
      c.Plugin.Dir = dir + "/plugin/";
    });
    rpctest::SetInstances("heartbeatns", {peer->address()});
    // Plug-in runs are recorded, not made: the scripts do not exist.
    plugins::SetRunForTest([this](const tessal3::MonitorItem& m) {
      std::lock_guard lock(runsMu);
      runs.insert(m.scriptname());
    });
    common::SetClockForTest(&clock);
  }
  void TearDown() override {
    // The plug-in tasks sleep on the test clock: they end before it goes.
    plugins::ClearAllPlugins();
    // Waiting uses real time, up to 60 s, because the plug-in tasks sleep only on the test clock.
    // Any task still running afterwards fails the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (plugins::RunningPluginTasks() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(plugins::RunningPluginTasks(), 0);
    common::SetClockForTest(nullptr);
    plugins::SetRunForTest(nullptr);
  }

  // Polls every 10 ms, up to 60 s of real time, for a run of `script`. Returns false if none is
  // recorded by then.
  bool waitRun(const std::string& script) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard lock(runsMu);
        if (runs.count(script)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string pluginDir() const { return dir + "/plugin/"; }

  // The clock starts at the current Unix second, so the timestamps sent in requests are current
  // values.
  SkipClock clock{std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()};
  std::unique_ptr<HeartbeatPeer> peer;
  agenttest::TempDir tmp{"hbjobs"};
  std::string dir;
  rpctest::LogCapture logs;
  std::mutex runsMu;
  std::set<std::string> runs;  // ScriptName of every plug-in run
};

// A period of 0 or less becomes 60 s, and positive values are kept. INT64_MAX is capped at 100 ×
// 366 × 86400 = 3162240000 s.
TEST_F(HeartbeatJobs, PeriodsBelowOneSecondTakeTheirDefaults) {
  struct Case {
    int64_t configured, want;
  };
  constexpr int64_t century = int64_t{100} * 366 * 86400;
  for (Case c : {Case{0, 60}, Case{-5, 60}, Case{1, 1}, Case{45, 45}, Case{INT64_MAX, century}}) {
    config::Write([&](config::GlobalConfig& g) {
      g.Heartbeat.AliveInterval = c.configured;
      g.Heartbeat.Interval = c.configured;
    });
    EXPECT_EQ(alivePeriod(), std::chrono::seconds(c.want)) << c.configured;
    EXPECT_EQ(pluginPeriod(), std::chrono::seconds(c.want)) << c.configured;
  }
}

// Each aliveOnce raises the count, sends it and sleeps one period. The failed second call still
// used count 2, so the requests carry 1, 2 and 3. Two 60 s sleeps separate the first and third
// timestamps by 120. The success log's duration, 60000000000, is that period in nanoseconds.
TEST_F(HeartbeatJobs, AliveCountsOnePeriodApartAndAFailureUsesUpItsCount) {
  peer->Script(HeartbeatPeer::kHeartbeatAlive, {Answer::Echo(), Answer::Fail(), Answer::Echo()});
  int64_t count = 0;
  for (int i = 0; i < 3; ++i) aliveOnce(count, std::chrono::seconds(60));
  auto reqs = peer->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].count(), i + 1);
    EXPECT_EQ(reqs[i].ip(), rpctest::kIp);
  }
  EXPECT_EQ(reqs[2].timestamp() - reqs[0].timestamp(), 120);
  EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(60)));
  EXPECT_EQ(logs.Matching("[cron][UpdateHeartbeatAlive] Count 1 alive signal got response, "
                          "timestamp: " +
                          std::to_string(reqs[0].timestamp()) + ", duration:60000000000\n")
                .size(),
            1u)
      << logs.All();
  EXPECT_EQ(logs.Matching("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: "
                          "rpc error: code = Unavailable desc = heartbeat peer unavailable")
                .size(),
            1u)
      << logs.All();
}

// From MaxAliveCount − 1, the first call sends MaxAliveCount with no reset. The next call resets
// and sends 1, and logs the reset once.
TEST_F(HeartbeatJobs, AliveCountStartsAgainAtOneAfterTheLargest) {
  int64_t count = MaxAliveCount - 1;
  aliveOnce(count, std::chrono::seconds(1));
  EXPECT_TRUE(logs.Matching("reset aliveCount").empty());
  aliveOnce(count, std::chrono::seconds(1));
  EXPECT_EQ(count, 1);
  auto reqs = peer->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].count(), MaxAliveCount);
  EXPECT_EQ(reqs[1].count(), 1);
  EXPECT_EQ(logs.Matching("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset "
                          "aliveCount = 0!")
                .size(),
            1u);
}

// The script is: empty, two rules, empty, failure. `KlogConfInited` is a global, so it is cleared
// first. An empty answer leaves it false. The rules set it and fill the cache. The later empty and
// failed answers keep both the flag and the two rules. The count goes up on every call, from 1 to
// 4 in the logs.
TEST_F(HeartbeatJobs, KeywordRulesReachTheCacheAndAnEmptyAnswerKeepsThem) {
  tessal3::KernelLogConfResponse rules;
  for (int i = 1; i <= 2; ++i) {
    auto* k = rules.add_klogconfs();
    k->set_id(i);
    k->set_name("rule" + std::to_string(i));
    k->set_shortname("r" + std::to_string(i));
  }
  tessal3::KernelLogConfResponse none;
  none.set_sessionid("sid-empty");
  peer->Script(HeartbeatPeer::kKernelLogConf, {Answer::Respond(none), Answer::Respond(rules),
                                               Answer::Respond(none), Answer::Fail()});
  config::KlogConfInited.store(false);
  int64_t count = 0;

  klogOnce(count);
  EXPECT_FALSE(config::KlogConfInited.load());
  EXPECT_EQ(
      logs.Matching("[cron][UpdataKlogConf] no klog config be found in count 1: sid-empty").size(),
      1u)
      << logs.All();

  klogOnce(count);
  EXPECT_TRUE(config::KlogConfInited.load());
  auto items = config::KlogConfPointer().GetItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Name, "rule2");
  EXPECT_EQ(logs.Matching("[cron][UpdataKlogConf] 2 klog config updated, count:2\n").size(), 1u);

  klogOnce(count);
  EXPECT_EQ(logs.Matching("no klog config be found in count 3: sid-empty").size(), 1u);
  klogOnce(count);
  EXPECT_EQ(logs.Matching("[cron][UpdataKlogConf] klog config update failed in count 4: rpc error: "
                          "code = Unavailable")
                .size(),
            1u);
  EXPECT_EQ(config::KlogConfPointer().GetItems().size(), 2u);
  EXPECT_TRUE(config::KlogConfInited.load());
}

// After the two scripted failures, the third request succeeds and ReportVersion returns. The three
// requests come with 3 s of sleep in total.
TEST_F(HeartbeatJobs, VersionIsReportedEverySecondUntilTheFirstSuccess) {
  peer->Script(HeartbeatPeer::kReportVersion, {Answer::Fail(), Answer::Fail()});
  ReportVersion();
  auto reqs = peer->Requests<tessal3::ReportVersionRequest>(HeartbeatPeer::kReportVersion);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.version(), "2.3.10");
    EXPECT_EQ(r.ip(), rpctest::kIp);
  }
  std::chrono::nanoseconds slept{0};
  for (auto d : clock.Sleeps()) slept += d;
  EXPECT_EQ(slept, std::chrono::seconds(3));
}

// Monitor item ids are numbered from 1 in list order, and each process gets processtype 1.
tessal3::MonitorItemsResponse itemsResponse(std::vector<std::string> scripts,
                                            std::vector<std::string> procs,
                                            std::vector<uint32_t> ports) {
  tessal3::MonitorItemsResponse rsp;
  int64_t id = 1;
  for (auto& s : scripts) {
    auto* m = rsp.add_monitoritems();
    m->set_id(id++);
    m->set_scriptname(s);
  }
  for (auto& p : procs) {
    auto* m = rsp.add_monitorprocesses();
    m->set_processname(p);
    m->set_processtype(1);
  }
  for (auto p : ports) rsp.add_monitorports(p);
  return rsp;
}

TEST_F(HeartbeatJobs, DefinitionsReachThePluginTablesAndRun) {
  tessal3::MonitorItemsResponse rsp = itemsResponse({"first.sh", "second.sh"}, {}, {});
  rsp.mutable_monitoritems(0)->set_frequency(5);
  rsp.mutable_monitoritems(1)->set_frequency(7);
  // A later definition with the same Id replaces the earlier one.
  auto* again = rsp.add_monitoritems();
  again->set_id(2);
  again->set_scriptname("third.sh");
  again->set_frequency(3);
  peer->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(rsp)});
  ASSERT_TRUE(syncMinePluginsOnce());
  EXPECT_TRUE(waitRun("first.sh"));
  EXPECT_TRUE(waitRun("third.sh"));
  std::lock_guard lock(runsMu);
  EXPECT_EQ(runs.count("second.sh"), 0u);
}

// The process and port lists are replaced as a whole, even by empty lists, and a failed call
// leaves them as they were. `procs` still holds two entries after the replacement, so replacing
// swaps in a new list rather than editing the one readers hold. The "mine plugins is null" line
// counts the three answers that had no monitor items.
TEST_F(HeartbeatJobs, WatchedProcessesAndPortsAreReplacedWholeAlsoByEmptyLists) {
  peer->Script(HeartbeatPeer::kMonitorItems,
               {Answer::Respond(itemsResponse({}, {"sshd", "crond"}, {22, 80})), Answer::Fail(),
                Answer::Respond(itemsResponse({}, {"nginx"}, {})),
                Answer::Respond(itemsResponse({}, {}, {}))});
  ASSERT_TRUE(syncMinePluginsOnce());
  auto procs = funcs::MonitorProcesses();
  ASSERT_EQ(procs->size(), 2u);
  EXPECT_EQ((*procs)[1].processname(), "crond");
  EXPECT_EQ(*funcs::Ports(), (std::vector<uint32_t>{22, 80}));

  ASSERT_TRUE(syncMinePluginsOnce());  // a failed call changes nothing
  EXPECT_EQ(funcs::MonitorProcesses()->size(), 2u);
  EXPECT_EQ(funcs::Ports()->size(), 2u);

  ASSERT_TRUE(syncMinePluginsOnce());
  ASSERT_EQ(funcs::MonitorProcesses()->size(), 1u);
  EXPECT_EQ(funcs::MonitorProcesses()->at(0).processname(), "nginx");
  EXPECT_TRUE(funcs::Ports()->empty());
  EXPECT_EQ(procs->size(), 2u);  // a reader's list stays whole

  ASSERT_TRUE(syncMinePluginsOnce());
  EXPECT_TRUE(funcs::MonitorProcesses()->empty());
  EXPECT_EQ(logs.Matching("[cron][syncMinePlugins] mine plugins is null,clear all plugins").size(),
            3u);
}

// An entry is kept when its name appears inside some ScriptName, so "a.sh" survives through
// "xa.sh" and "b.sh" does not. The empty "old" directory goes. The non-empty "full" directory
// reports a failure and stays with its file. Symlinks are removed themselves, and their targets
// outside the directory are untouched.
TEST_F(HeartbeatJobs, PruneKeepsEntriesNamedInAScriptNameAndNeverFollowsLinks) {
  fs::create_directories(pluginDir() + "old");
  fs::create_directories(pluginDir() + "full");
  std::ofstream(pluginDir() + "full/keep.sh") << "x";
  std::ofstream(pluginDir() + "a.sh") << "a";
  std::ofstream(pluginDir() + "b.sh") << "b";
  std::ofstream(dir + "/outside.sh") << "outside";
  fs::create_directories(dir + "/outdir");
  std::ofstream(dir + "/outdir/inner") << "inner";
  fs::create_symlink(dir + "/outside.sh", pluginDir() + "link.sh");
  fs::create_directory_symlink(dir + "/outdir", pluginDir() + "dirlink");

  peer->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(itemsResponse({"xa.sh"}, {}, {}))});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(syncMinePluginsOnce());
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(fs::exists(pluginDir() + "a.sh"));
  EXPECT_FALSE(fs::exists(pluginDir() + "b.sh"));
  EXPECT_FALSE(fs::exists(pluginDir() + "old"));
  EXPECT_TRUE(fs::exists(pluginDir() + "full/keep.sh"));
  EXPECT_EQ(fs::symlink_status(pluginDir() + "link.sh").type(), fs::file_type::not_found);
  EXPECT_EQ(fs::symlink_status(pluginDir() + "dirlink").type(), fs::file_type::not_found);
  EXPECT_TRUE(fs::exists(dir + "/outside.sh"));
  EXPECT_TRUE(fs::exists(dir + "/outdir/inner"));
  // In name order, one line each, on standard output.
  EXPECT_EQ(out,
            "[cron][syncMinePlugins] Succeed to delete file: b.sh\n"
            "[cron][syncMinePlugins] Succeed to delete file: dirlink\n"
            "[cron][syncMinePlugins] Fail to delete file: full\n"
            "[cron][syncMinePlugins] Succeed to delete file: link.sh\n"
            "[cron][syncMinePlugins] Succeed to delete file: old\n");

  // No definition at all removes every entry that can be removed.
  peer->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(itemsResponse({}, {}, {}))});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(syncMinePluginsOnce());
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(pluginDir() + "a.sh"));
  EXPECT_NE(out.find("Succeed to delete file: a.sh\n"), std::string::npos);
}

// A name made of a comma, a script name, a dot and six letters or digits is kept while recent,
// even for a script not listed. The same shape two hours old is removed. A seven-character suffix
// or a dash in it does not match the shape, so those go like any unlisted entry.
TEST_F(HeartbeatJobs, PruneLeavesADownloadInProgressButNotALeftoverOne) {
  fs::create_directories(pluginDir());
  std::ofstream(pluginDir() + ",a.sh.Ab12Cd") << "half";  // being written
  std::ofstream(pluginDir() + ",b.sh.Zz9yY0") << "half";  // of another plug-in's run
  std::ofstream(pluginDir() + ",a.sh.Old123") << "half";  // left by a stopped agent
  std::ofstream(pluginDir() + ",a.sh.toolong") << "x";    // no such temporary name
  std::ofstream(pluginDir() + ",a.sh.Ab-2Cd") << "x";     // nor is this one
  fs::last_write_time(pluginDir() + ",a.sh.Old123",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  peer->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(itemsResponse({"a.sh"}, {}, {}))});
  testing::internal::CaptureStdout();
  ASSERT_TRUE(syncMinePluginsOnce());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cron][syncMinePlugins] Succeed to delete file: ,a.sh.Ab-2Cd\n"
            "[cron][syncMinePlugins] Succeed to delete file: ,a.sh.Old123\n"
            "[cron][syncMinePlugins] Succeed to delete file: ,a.sh.toolong\n");
  EXPECT_TRUE(fs::exists(pluginDir() + ",a.sh.Ab12Cd"));
  EXPECT_TRUE(fs::exists(pluginDir() + ",b.sh.Zz9yY0"));
}

// A missing plug-in directory counts as empty: nothing is printed, it is not created, and the port
// list is still replaced. A regular file in its place cannot be listed. The error goes to stdout
// and the call returns false. The ports were already replaced, and the file is left alone.
TEST_F(HeartbeatJobs, MissingPluginDirIsEmptyAndAnUnlistableOneEndsTheTask) {
  peer->Script(HeartbeatPeer::kMonitorItems,
               {Answer::Respond(itemsResponse({"a.sh"}, {"p1"}, {1}))});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(syncMinePluginsOnce());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(pluginDir()));
  EXPECT_EQ(funcs::Ports()->size(), 1u);

  std::ofstream(dir + "/plainfile") << "x";
  config::Write([&](config::GlobalConfig& c) { c.Plugin.Dir = dir + "/plainfile"; });
  peer->Script(HeartbeatPeer::kMonitorItems,
               {Answer::Respond(itemsResponse({"a.sh"}, {}, {7, 8}))});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(syncMinePluginsOnce());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[cron][syncMinePlugins] Read dir error: " + dir + "/plainfile\n");
  EXPECT_EQ(*funcs::Ports(), (std::vector<uint32_t>{7, 8}));
  EXPECT_TRUE(fs::exists(dir + "/plainfile"));
}

// Returns the value of the first gauge in `family` whose "plugin" label equals `label`, or -1 when
// there is none.
double pluginGauge(const std::string& family, const std::string& label) {
  for (const auto& f : define::MetricsRegistry().Collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric)
      for (const auto& l : m.label)
        if (l.name == "plugin" && l.value == label) return m.gauge.value;
  }
  return -1;
}

// A script left out of a later call keeps its last value: "dir/b c.sh" stays 5 while "xa.sh" moves
// from 2 to 3.
TEST(PluginGauges, AreSetByScriptNameAndKeepTheirLastValues) {
  ASSERT_TRUE(define::RegisterGauge(define::ProPluginFailNum).ok());
  setPluginGauges(define::ProPluginFailNum, {{"xa.sh", 2}, {"dir/b c.sh", 5}});
  setPluginGauges(define::ProPluginFailNum, {{"xa.sh", 3}});
  EXPECT_EQ(pluginGauge("sys_host_plugin_fail_num", "plugin=xa.sh"), 3);
  EXPECT_EQ(pluginGauge("sys_host_plugin_fail_num", "plugin=dir/b c.sh"), 5);
}

}  // namespace
}  // namespace agent::cron
