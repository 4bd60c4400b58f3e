// Black-box test of the resend buffer carrying an outage of the transfer
// service: the built agent, a real ZooKeeper server and the test peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <set>
#include <string>

#include "e2e/main_road_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The peer goes away for two minutes; every run of the load row collected
// meanwhile reaches it after it is back (duplicates allowed).
TEST_F(MainRoad, OutageOfTwoMinutesLosesNoValue) {
  WriteFile(dir_ / "cfg.json", config());
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s));

  auto loadStamps = [](const peers::BackendPeer& p, std::set<int64_t>* out) {
    for (const auto& r : p.Updates())
      for (const auto& v : r.metricvalues())
        if (v.metric() == "sys.host.loadavg1min") out->insert(v.timestamp());
  };
  std::set<int64_t> before;
  for (int i = 0; i < 120 && before.size() < 2; ++i) {
    before.clear();
    loadStamps(*peer_, &before);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(before.size(), 2u) << "no load values before the outage";

  const int port = peer_->port();
  std::vector<std::unique_ptr<peers::BackendPeer>> peers;
  peer_->Stop();
  const int64_t outageStart = std::time(nullptr);
  peers.push_back(std::move(peer_));
  std::this_thread::sleep_for(120s);
  const int64_t outageEnd = std::time(nullptr);
  auto back = peers::BackendPeer::Start(port);
  ASSERT_TRUE(back) << "port " << port << " could not be bound again";

  // Wait until the runs from before the outage up to after it are all there.
  // A run keeps its row's phase, but its stamp is the time it began: on a
  // loaded host a run that starts late bears the next second.
  std::set<int64_t> all;
  auto present = [&](int64_t t) { return all.count(t - 1) || all.count(t) || all.count(t + 1); };
  auto complete = [&] {
    all.clear();
    for (auto& p : peers) loadStamps(*p, &all);
    loadStamps(*back, &all);
    if (all.empty() || *all.rbegin() < outageEnd + 10) return false;
    for (int64_t t = *all.begin(); t <= *all.rbegin(); t += 5)
      if (!present(t)) return false;
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 240s;
  while (!complete() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1s);

  ASSERT_FALSE(all.empty());
  std::vector<int64_t> missing;
  for (int64_t t = *all.begin(); t <= *all.rbegin(); t += 5)
    if (!present(t)) missing.push_back(t);
  std::string near;  // the stamps around the first gap, to tell a loss from a shift
  if (!missing.empty()) {
    for (auto it = all.lower_bound(missing[0] - 15); it != all.end() && *it <= missing[0] + 15;
         ++it)
      near += " " + std::to_string(*it);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " runs missing, first at "
                               << (missing.empty() ? 0 : missing[0]) << " (outage " << outageStart
                               << ".." << outageEnd << "), stamps near it:" << near;
  int64_t during = 0;
  for (int64_t t : all) during += t > outageStart + 5 && t < outageEnd - 5;
  EXPECT_GE(during, 20) << "runs collected during the outage";
  agent.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
