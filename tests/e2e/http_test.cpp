// Black-box tests of the built agent's local API: both listeners, a profile
// of the running agent under load, a reload of a broken file, a listener
// address taken twice, and no listener at all when the API is off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "e2e/agent_process.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

httplib::Client client(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_read_timeout(120, 0);
  return c;
}

// True when a TCP connection to host:port is refused.
bool refused(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

std::string listening(int port) {
  std::string p = std::to_string(port);
  return "[INFO][http][StartHttp] http listening 127.0.0.2:" + p + " 127.0.0.1:" + p + "\n";
}

TEST(Http, BothListenersAProfileUnderLoadAndABrokenReload) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStderr(listening(port), 30s)) << p.Stderr();
  ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 30s));

  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    auto c = client(host, port);
    auto r = c.Get("/api/version");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"version\":\"2.3.10\""), std::string::npos) << r->body;
  }

  // A profile of the agent while clients keep it busy.
  std::atomic<bool> done{false};
  std::vector<std::future<void>> load;
  for (int i = 0; i < 4; ++i) {
    load.push_back(std::async(std::launch::async, [&] {
      auto c = client("127.0.0.1", port);
      while (!done) (void)c.Get("/api/config");
    }));
  }
  auto c = client("127.0.0.1", port);
  auto r = c.Get("/debug/pprof/profile?seconds=2");
  done = true;
  for (auto& f : load) f.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  WriteFile(d / "agent.prof", r->body);
  std::string command = "google-pprof --text " + AgentBinary() + " " + (d / "agent.prof") + " 2>&1";
  FILE* pp = ::popen(command.c_str(), "r");
  ASSERT_NE(pp, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pp)) > 0;) out.append(buf, n);
  int st = ::pclose(pp);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;

  // A file that no longer parses ends the agent at the reload.
  WriteFile(d / "cfg.json", "{\"transfer\": {\"token\": \"s3cr3tT0ken\", \"interval\": \"60\"}}");
  (void)c.Get("/api/reload");
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("[ERROR][config][LoadConfig] parse config file: " + (d / "cfg.json") +
                            " fail:"),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stderr().find("s3cr3tT0ken"), std::string::npos);
}

TEST(Http, TheSameAddressTwiceEndsTheAgentWithStatus1) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json", ExampleConfig({{"ip", "\"127.0.0.1\""},
                                           {"http.enabled", "true"},
                                           {"http.listen_port", std::to_string(port)}}));
  auto r = RunAgent({"-c", d / "cfg.json"}, d.path(), {}, 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR][http][StartHttp]  listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: Address already in use\n"),
            std::string::npos)
      << r.err;
}

TEST(Http, DisabledNothingListens) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "false"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 30s)) << p.Stderr();
  ASSERT_TRUE(p.WaitSignalWait(30s));
  EXPECT_TRUE(refused("127.0.0.1", port));
  EXPECT_TRUE(refused("127.0.0.2", port));
  EXPECT_EQ(p.Stderr().find("http listening"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace e2e
