// Black-box: the agent's self metrics and the host's process counts reach the
// test transfer service, with the agent's memory as /proc shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "e2e/main_road_fixture.h"
#include "peers/zookeeper/loopback.h"
#include "testing/proc_status.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

using agenttest::VmRssMiB;

// Answers every HTTP request on a loopback port with 404: the plug-in
// download address of the test.
class NotFoundServer {
 public:
  NotFoundServer() {
    fd_ = peers::ListenLoopback(0, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string rsp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, rsp.data(), rsp.size(), MSG_NOSIGNAL);
        ::close(c);
        ++requests;
      }
    });
  }
  ~NotFoundServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MainRoad, SelfMetricsAndProcessCountsArrive) {
  NotFoundServer wget;
  WriteFile(dir_ / "cfg.json",
            config({{"transfer.interval", "3"},
                    {"interval", R"({"cpu": 2, "net": 3, "mem": 4, "load": 5, "diskio": 6,
                                     "agent": 2})"},
                    {"plugin.wget",
                     "\"http://127.0.0.1:" + std::to_string(wget.port()) + "/plugins/\""}}));
  // The probe of the download address goes straight to the loopback server.
  AgentProcess agent({"-c", dir_ / "cfg.json"}, dir_.path(),
                     {{"http_proxy", ""}, {"https_proxy", ""}, {"no_proxy", "127.0.0.1"}});
  ASSERT_TRUE(agent.WaitStdout("[main] start agent success\n", 60s)) << agent.Stderr();

  const std::vector<std::string> want = {
      "sys.host.agent.alive",
      "sys.host.agent.cpu.usage",
      "sys.host.agent.memory.used",
      "sys.host.agent.addr.resolution",
      "sys.host.agent.retry",
      "sys.host.agent.gray.retry",
      "sys.host.process.count.status.r",
      "sys.host.process.count.status.d",
      "sys.host.process.count.status.s",
      "sys.host.process.count.status.z",
      "sys.host.process.count",
      "sys.host.process.count.percent",
  };
  std::map<std::string, MetricValue> last;
  bool memoryAgrees = false;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    last.clear();
    for (const auto& v : values(*peer_)) last[v.metric()] = v;
    bool all = true;
    for (const auto& m : want) all = all && last.count(m);
    if (all) {
      // The agent's memory moves a little between the collection and this
      // look; it agrees when within 1 MiB or 5 % of what /proc shows now
      // (under AddressSanitizer the quarantine grows it by megabytes).
      const int64_t rss = VmRssMiB(agent.pid());
      const double slack = std::max(1.0, 0.05 * static_cast<double>(rss));
      memoryAgrees =
          std::abs(last["sys.host.agent.memory.used"].value() - static_cast<double>(rss)) <= slack;
      if (memoryAgrees) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  for (const auto& m : want) ASSERT_TRUE(last.count(m)) << m << " never arrived";
  EXPECT_TRUE(memoryAgrees) << last["sys.host.agent.memory.used"].value() << " MiB against VmRSS "
                            << VmRssMiB(agent.pid());

  EXPECT_EQ(last["sys.host.agent.alive"].value(), 1);
  EXPECT_GE(last["sys.host.agent.cpu.usage"].value(), 0);
  EXPECT_EQ(last["sys.host.agent.addr.resolution"].value(), 0);
  EXPECT_GT(wget.requests.load(), 0);
  // The probe of a plain http:// address leaves libcurl and its TLS
  // libraries unloaded.
  std::ifstream maps("/proc/" + std::to_string(agent.pid()) + "/maps");
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find("libcurl"), std::string::npos) << line;
  EXPECT_EQ(last["sys.host.agent.retry"].value(), 0);
  EXPECT_EQ(last["sys.host.agent.gray.retry"].value(), 0);
  EXPECT_GE(last["sys.host.process.count.status.s"].value(), 1);
  EXPECT_GE(last["sys.host.process.count"].value(), 1);
  EXPECT_GT(last["sys.host.process.count.percent"].value(), 0);
  for (const auto& m : want) {
    const auto& v = last[m];
    EXPECT_TRUE(v.tags().empty()) << m;
    EXPECT_EQ(v.metrictype(), "gauge") << m;
    EXPECT_EQ(v.frequency(), m.rfind("sys.host.agent.", 0) == 0 &&
                                     m.find("retry") == std::string::npos &&
                                     m.find("addr") == std::string::npos
                                 ? 2
                                 : 3)
        << m;
  }
  agent.Signal(SIGKILL);
}

}  // namespace
}  // namespace e2e
