// Configured durations and sizes far beyond any sensible value: loading
// clamps them, and the jobs that compute with them (the log cleaner, the
// interface sampler, the collector rows' schedules) stay exact. The sanitizer
// build runs this with the undefined-behaviour checks that fail on any
// overflow.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "agent/config/config.h"
#include "agent/cron/cleaner.h"
#include "agent/cron/collect.h"
#include "agent/funcs/iface_stats.h"
#include "agent/funcs/mappers.h"
#include "agent/funcs/net_metrics.h"
#include "agent/funcs/store_fixture.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "common/base/strfmt.h"
#include "common/base/ticker.h"
#include "common/base/timer_queue.h"
#include "testing/fake_clock.h"
#include "testing/host_tree.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
namespace cfg = agent::config;
using std::chrono::seconds;

constexpr int64_t kHuge = 10000000000;  // seconds: about 317 years

const char* const kConfig = R"({
  "ip": "127.0.0.2", "zk": "",
  "plugin": {"dir": "plugins/", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/hb", "enabled": true, "interval": 10000000000,
                "timeout": 5, "alive_interval": 10000000000},
  "transfer": {"addr": "", "ns": "/tr", "gray": "", "enabled": true,
               "interval": 10000000000, "timeout": 5, "token": ""},
  "interval": {"cpu": 10000000000, "net": 10000000000, "mem": 10000000000,
               "load": 10000000000, "diskio": 10000000000, "agent": 10000000000},
  "log": {"logdir": "%s", "logprefix": "quillon_", "logsuffix": ".log",
          "logsize": 9000000000000, "logtotalsize": 9000000000000, "loglevel": "INFO",
          "logretention": 10000000000},
  "limit": {"cpu": 50, "memory": 512},
  "collector": {"ifaceprefix": [],
                "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
                "filesys": {"fileSystem": {"whitelist": [], "blacklist": []},
                            "mountDevice": {"whitelist": [], "blacklist": []},
                            "mountPoint": {"whitelist": [], "blacklist": []}}},
  "http": {"enabled": false, "listen_port": 1988},
  "package": {"size": 1000, "frequency": 10000000000, "queuelen": 100},
  "resend": {"enabled": true, "splittime": 10000000000, "retentiontime": 10000000000,
             "datadir": "data/resend", "datadirgray": "data/resendgray"}
})";

int64_t realUnixNow() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class HugeValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/huge_values.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/log");
    const std::string path = dir_ + "/cfg.json";
    std::ofstream(path) << common::Sprintf(kConfig, dir_ + "/log");
    cfg::LoadConfig(path, false);
    common::SetClockForTest(&clock_);
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    cfg::Replace(cfg::GlobalConfig{});
    fs::remove_all(dir_);
  }
  // A log file whose modification time lies `age` before the test clock.
  void logFile(const std::string& name, std::chrono::seconds age) {
    const std::string p = dir_ + "/log/" + name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, std::chrono::file_clock::from_sys(clock_.Now()) - age);
  }
  std::set<std::string> logsLeft() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_ + "/log")) out.insert(e.path().filename().string());
    return out;
  }

  std::string dir_;
  agenttest::FakeClock clock_{realUnixNow()};
};

TEST_F(HugeValuesTest, LoadingClampsThem) {
  auto c = cfg::Read([](const cfg::GlobalConfig& g) { return g; });
  EXPECT_EQ(c.Log.Logretention, cfg::kMaxConfigSeconds);
  EXPECT_EQ(c.Log.Logsize, cfg::kMaxConfigMegabytes);
  EXPECT_EQ(c.Interval.Net, cfg::kMaxConfigSeconds);
  EXPECT_LT(cfg::kMaxConfigSeconds, kHuge);
}

TEST_F(HugeValuesTest, CleanerRemovesNothingYoung) {
  const seconds year{366 * 86400};
  logFile("quillon_202612160.log", seconds(60));
  logFile("quillon_202612161.log", seconds(0));
  logFile("quillon_201801010.log", 7 * year);   // within the ten-year bound
  logFile("quillon_200501010.log", 11 * year);  // beyond it
  cleanLog();
  EXPECT_EQ(logsLeft(), (std::set<std::string>{"quillon_202612160.log", "quillon_202612161.log",
                                               "quillon_201801010.log"}));
  EXPECT_EQ(cfg::Read([](const cfg::GlobalConfig& g) { return g.Log.Logretention; }),
            cfg::kMaxConfigSeconds);
}

TEST_F(HugeValuesTest, InterfaceSamplerPausesTheWholeIntervalAndRatesStayRight) {
  funcs::fixture::FreshStore iface(funcs::IfaceStore());
  agenttest::HostTree host;
  auto netDev = [&](int64_t inBytes) {
    host.Write("/proc/net/dev",
               common::Sprintf("Inter-|   Receive |  Transmit\n"
                               " face |bytes    packets errs drop fifo frame compressed multicast"
                               "|bytes    packets errs drop fifo colls carrier compressed\n"
                               "eth0: %d 10 0 0 0 0 0 0 0 10 0 0 0 0 0 0\n",
                               inBytes));
  };
  const auto start = clock_.Monotonic();
  common::TimerQueue timers("timer", /*thread=*/false);
  StartNetSampler(timers);
  for (int pass = 0; pass < 3; ++pass) {
    netDev(int64_t{1000} * cfg::kMaxConfigSeconds * pass);
    timers.RunOnce();  // the pass, then the pause until the next
  }
  // Each pass sleeps the whole (clamped) interval: the sampler does not spin.
  EXPECT_EQ(clock_.Sleeps(),
            std::vector<std::chrono::nanoseconds>(3, seconds(cfg::kMaxConfigSeconds)));
  EXPECT_EQ(clock_.Monotonic() - start, 3 * seconds(cfg::kMaxConfigSeconds));
  auto list = funcs::NetMetrics();
  ASSERT_TRUE(list.has_value());
  ASSERT_FALSE(list->empty());
  EXPECT_EQ((*list)[0].metric(), "sys.host.net.in.bytes");
  EXPECT_EQ((*list)[0].value(), 1000);
}

TEST_F(HugeValuesTest, CollectorRowsKeepTheirPeriodAndPhase) {
  funcs::BuildMappers();
  ASSERT_FALSE(funcs::Mappers().empty());
  for (const auto& row : funcs::Mappers()) {
    SCOPED_TRACE(row.Fs.front().Name);
    ASSERT_GE(row.Interval, 1);
    ASSERT_LE(row.Interval, cfg::kMaxConfigSeconds);
    const int64_t offset = common::RandInt(row.Interval);
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, row.Interval);

    // What a row's task does with its period: a ticker of it, a run that
    // outlasts two and a half periods, then the next ticks on the phase. Each
    // row gets a clock of its own: together they would run for millennia.
    agenttest::FakeClock clock{realUnixNow()};
    common::SetClockForTest(&clock);
    const std::chrono::nanoseconds period = seconds{row.Interval};
    const auto start = clock.Monotonic();
    common::Ticker ticker{period};
    ticker.Wait();
    EXPECT_EQ(clock.Monotonic() - start, period);
    clock.Advance(period * 5 / 2);
    ticker.Wait();  // the one pending tick, at once
    ticker.Wait();
    EXPECT_EQ(clock.Monotonic() - start, 4 * period);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{period, period / 2}));
    common::SetClockForTest(&clock_);
  }
}

}  // namespace
}  // namespace agent::cron
