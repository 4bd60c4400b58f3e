// Black-box tests of the main road: the built agent finds the transfer
// service through a real ZooKeeper server and delivers the host's values to
// the back-end test peer (the outage case is in outage_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "e2e/main_road_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(MainRoad, EveryCollectorOfEveryRowArrivesStamped) {
  WriteFile(dir_ / "cfg.json", config());
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s)) << agent.Stderr();

  // Every row has run at least twice once 3 periods of the longest one and
  // its first offset have passed.
  std::map<std::string, std::set<int64_t>> stamps;  // collector -> run time stamps
  auto deadline = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    stamps.clear();
    for (const auto& v : values(*peer_)) {
      for (const Row& row : kRows)
        if (v.metric().rfind(row.prefix, 0) == 0) stamps[row.collector].insert(v.timestamp());
    }
    bool all = stamps.size() == std::size(kRows);
    for (auto& [c, s] : stamps) all = all && s.size() >= 3;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  for (const Row& row : kRows) {
    ASSERT_GE(stamps[row.collector].size(), 3u) << row.collector << " sent too few runs";
    // Runs of a row keep the row's phase: each lies a whole number of
    // periods after the first. A run's stamp is the second it was stamped
    // in, which a slow run (a loaded machine, the sanitizer build) can push
    // past a second boundary, so one second either way is allowed; drift
    // that builds up from run to run is not.
    std::vector<int64_t> s(stamps[row.collector].begin(), stamps[row.collector].end());
    for (size_t i = 1; i < s.size(); ++i) {
      const int64_t off = (s[i] - s[0]) % row.period;
      EXPECT_TRUE(off == 0 || off == 1 || off == row.period - 1)
          << row.collector << ": run " << i << " lies " << off << " s off the row's phase";
    }
  }

  for (const auto& r : peer_->Updates()) {
    EXPECT_EQ(r.ip(), "127.0.0.2");
    EXPECT_EQ(r.token(), "change-me!");
    EXPECT_EQ(r.sessionid().size(), 36u);
  }
  std::map<std::string, std::set<int64_t>> runStamps;
  for (const auto& v : values(*peer_)) {
    EXPECT_EQ(v.endpoint(), "127.0.0.2") << v.metric();
    EXPECT_EQ(v.metrictype(), "gauge") << v.metric();
    double tenth = v.value() * 10;
    EXPECT_NEAR(tenth, std::round(tenth), 1e-6) << v.metric() << " " << v.value();
    for (const Row& row : kRows) {
      if (v.metric().rfind(row.prefix, 0) == 0) {
        EXPECT_EQ(v.frequency(), row.period) << v.metric();
      }
    }
  }
  agent.Signal(SIGKILL);
}

TEST_F(MainRoad, DisabledTransferCollectsNothing) {
  WriteFile(dir_ / "cfg.json", config({{"transfer.enabled", "false"}}));
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s));
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(peer_->Updates().size(), 0u);
  std::string logs;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "log"))
    if (e.path().filename().string().rfind("quillon_", 0) == 0) logs += ReadFile(e.path());
  size_t n = 0;
  for (size_t at = logs.find("[WARN][cron][Collect] transfer is disable\n");
       at != std::string::npos;
       at = logs.find("[WARN][cron][Collect] transfer is disable\n", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  agent.Signal(SIGKILL);
}

// Resident kilobytes of the agent's code (its executable mappings of the
// binary).
int64_t codeKiB(pid_t pid) {
  const std::string binary = std::filesystem::canonical(AgentBinary());
  std::istringstream smaps(ReadFile("/proc/" + std::to_string(pid) + "/smaps"));
  int64_t kib = 0;
  bool code = false;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode >> path;
      code = perms == "r-xp" && path == binary;
    } else if (code && line.rfind("Rss:", 0) == 0) {
      kib += std::stoll(line.substr(4));
    }
  }
  return kib;
}

// Whether the binary was linked with the hot-text list (its steady-state code
// in a section of its own).
bool hasSteadyLayout() {
  std::string cmd = "readelf -SW '" + std::filesystem::canonical(AgentBinary()).string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out.find(" .text.steady ") != std::string::npos;
}

TEST_F(MainRoad, StartUpPagesLeaveAndValuesGoOn) {
  // The longest period is 4 s: start-up's pages go 13 s after the start.
  WriteFile(
      dir_ / "cfg.json",
      config({{"transfer.interval", "4"},
              {"interval", R"({"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 4})"},
              {"heartbeat.interval", "4"},
              {"heartbeat.alive_interval", "4"}}));
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s)) << agent.Stderr();
  std::this_thread::sleep_for(6s);
  const int64_t before = codeKiB(agent.pid());
  std::this_thread::sleep_for(12s);
  const int64_t after = codeKiB(agent.pid());
  EXPECT_LT(after, before) << "resident code did not shrink: " << before << " KiB before, " << after
                           << " KiB after";
  // With the static build's layout the code that runs now lies together:
  // most of the code resident after start-up is gone.
  if (hasSteadyLayout()) {
    EXPECT_LT(after, before / 2) << before << " KiB before, " << after << " KiB after";
  }

  // The code that runs from now on is mapped back: every row goes on.
  const int64_t released = std::time(nullptr);
  std::map<std::string, int64_t> last;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    last.clear();
    for (const auto& v : values(*peer_))
      for (const Row& row : kRows)
        if (v.metric().rfind(row.prefix, 0) == 0)
          last[row.collector] = std::max(last[row.collector], v.timestamp());
    bool all = last.size() == std::size(kRows);
    for (auto& [c, t] : last) all = all && t > released;
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  for (const Row& row : kRows)
    EXPECT_GT(last[row.collector], released) << row.collector << " sent nothing after the release";
  EXPECT_EQ(kill(agent.pid(), 0), 0) << agent.Stderr();
  agent.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
