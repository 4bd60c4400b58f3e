// Black-box test of the shell probes on this host: the built agent runs ss
// and top itself and the back-end test peer receives their values.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "e2e/main_road_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(MainRoad, TcpStatesAndTopProcessesArriveWithTheirTags) {
  WriteFile(dir_ / "cfg.json", config({{"transfer.interval", "3"}}));
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s)) << agent.Stderr();

  // Run time stamp -> metric -> values (tag texts) of the probes' row.
  std::map<int64_t, std::map<std::string, std::vector<std::string>>> runs;
  auto complete = [&] {
    for (auto& [stamp, m] : runs) {
      if (m.count("sys.host.tcp.establish.count") && m.count("sys.host.topprocess.cpu.usage"))
        return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    runs.clear();
    for (const auto& v : values(*peer_)) {
      if (v.metric().rfind("sys.host.tcp.", 0) == 0 ||
          v.metric().rfind("sys.host.topprocess.", 0) == 0)
        runs[v.timestamp()][v.metric()].push_back(v.tags());
    }
    if (complete()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(complete()) << agent.Stderr();
  // Give the run of that stamp time to be delivered whole (one batch).
  std::this_thread::sleep_for(3s);
  runs.clear();
  for (const auto& v : values(*peer_)) {
    if (v.metric().rfind("sys.host.tcp.", 0) != 0 &&
        v.metric().rfind("sys.host.topprocess.", 0) != 0)
      continue;
    runs[v.timestamp()][v.metric()].push_back(v.tags());
    EXPECT_EQ(v.frequency(), 3) << v.metric();
    EXPECT_EQ(v.metrictype(), "gauge");
    if (v.metric() == "sys.host.tcp.establish.count") {
      EXPECT_GE(v.value(), 2);  // the agent's own connections to the peer and ZooKeeper
    }
  }
  int checked = 0;
  const std::regex tag(R"(pid=[0-9]+,process=[^,]+,user=[^,]+)");
  for (auto& [stamp, m] : runs) {
    if (!m.count("sys.host.topprocess.cpu.usage") || !m.count("sys.host.tcp.establish.count"))
      continue;
    ++checked;
    for (const char* t : {"sys.host.tcp.establish.count", "sys.host.tcp.timewait.count",
                          "sys.host.tcp.closewait.count"}) {
      ASSERT_EQ(m[t].size(), 1u) << t;
      EXPECT_EQ(m[t][0], "");
    }
    // Five processes (this host runs more than six), three values each.
    for (const char* t : {"sys.host.topprocess.cpu.usage", "sys.host.topprocess.memory.usage",
                          "sys.host.topprocess.open.file"}) {
      ASSERT_EQ(m[t].size(), 5u) << t;
      std::set<std::string> distinct(m[t].begin(), m[t].end());
      EXPECT_EQ(distinct.size(), 5u);
      for (const auto& s : m[t]) EXPECT_TRUE(std::regex_match(s, tag)) << s;
      EXPECT_EQ(m[t], m["sys.host.topprocess.cpu.usage"]);
    }
    for (const auto& s : m["sys.host.topprocess.cpu.usage"])
      EXPECT_EQ(s.find("process=top,"), std::string::npos) << s;
  }
  EXPECT_GE(checked, 1);
  agent.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
