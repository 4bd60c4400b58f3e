// Black-box tests of the built agent with its local API on: the bare-metal
// relay's listener fails on a host without the relay's private address and
// the agent goes on serving the API and delivering values; the upload
// client posts to that running agent.
//
// The test itself never dials or binds the relay's address; it only checks
// that this host lacks it, and then reads the agent's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/main_road_fixture.h"
#include "peers/scripts/script_server.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

bool hostHasRelayAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // unknown: do not start the relay
  bool found = false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
        std::string(text) == "192.168.101.1")
      found = true;
  }
  ::freeifaddrs(list);
  return found;
}

// Every log file the agent wrote in `dir`, one after another.
std::string logs(const std::string& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("quillon_", 0) == 0) all += ReadFile(e.path().string());
  }
  return all;
}

bool waitLog(const std::string& dir, const std::string& text, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (logs(dir).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class RunningAgent : public MainRoad {};

TEST_F(RunningAgent, RelayFailsAloneAndTheUploadClientPosts) {
  if (hostHasRelayAddress()) GTEST_SKIP() << "this host has the relay's address";
  int port = peers::FreeLoopbackPort();
  std::string cfg = dir_ / "cfg.json";
  WriteFile(cfg, config({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess agent({"-c", cfg}, dir_.path());
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 120s)) << agent.Stderr();

  // The relay's two failure lines; the process goes on.
  std::string relay = "192.168.101.1:" + std::to_string(port);
  // The reason's wording is the system's; only its place is fixed.
  std::string reason = "listen tcp " + relay + ": bind: ";
  EXPECT_TRUE(waitLog(
      dir_ / "log",
      "[ERROR][http][startHttp4BareMetal] http server listen " + relay + " failed, err: " + reason,
      60s))
      << logs(dir_ / "log");
  EXPECT_TRUE(waitLog(
      dir_ / "log",
      "[ERROR][http][StartHttp] listen address: " + relay + " for BareMetal failed, err: " + reason,
      60s));

  // The local API serves, and the collected values keep arriving.
  httplib::Client api("127.0.0.1", port);
  api.set_read_timeout(60, 0);
  auto version = api.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  auto cpuValues = [&] {
    size_t n = 0;
    for (const auto& v : values(*peer_)) n += v.metric().rfind("sys.host.cpu.", 0) == 0;
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 120s;
  while (cpuValues() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  EXPECT_GT(cpuValues(), 0u);

  // The upload client against this agent: 32 bytes posted and delivered,
  // 31 refused unsent, a refusal of the API printed after "error:".
  std::string good = R"([{"Metric":"u.p.load","Endpoint":"h","Value":7,"Timestamp":1}])";
  std::string b32 = R"([{"Metric":"ab","Endpoint":"e"}])";
  ASSERT_EQ(b32.size(), 32u);
  auto fromClient = [&](const std::string& metric) {
    size_t n = 0;
    for (const auto& v : values(*peer_)) n += v.metric() == metric;
    return n;
  };
  auto r = RunAgent({"-c", cfg, "-u", "-d", good}, dir_.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(fromClient("u.p.load"), 1u);

  r = RunAgent({"-c", cfg, "-u", "-d", b32}, dir_.path());
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fromClient("ab"), 1u);

  r = RunAgent({"-c", cfg, "-u", "-d", b32.substr(1)}, dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "invalid input " + b32.substr(1) + "\n");

  r = RunAgent({"-c", cfg, "-u", "-d", R"([{"Metric":"","Endpoint":"h","Value":1}])"}, dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: metric and endpoint is null\n");
  r = RunAgent({"-c", cfg, "-u", "-d", R"([{"Metric":"a.b","Endpoint":"h","Value":true}])"},
               dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: value type is not float64 or string\n");

  // An HTTP proxy in the environment changes nothing.
  peers::ScriptServer proxy;
  std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  r = RunAgent({"-c", cfg, "-u", "-d", good}, dir_.path(),
               {{"http_proxy", url}, {"HTTP_PROXY", url}, {"ALL_PROXY", url}});
  EXPECT_EQ(r.out, "success\n");
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(fromClient("u.p.load"), 2u);

  // The agent is still up: the relay's failure did not end it.
  EXPECT_EQ(api.Get("/api/version")->status, 200);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0);
}

}  // namespace
}  // namespace e2e
