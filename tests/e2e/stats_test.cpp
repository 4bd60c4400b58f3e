// Black-box: the built agent answers "/api/stats" and "/api/metrics" on its
// loopback listener with the families registered before start-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/agent_process.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

TEST(Stats, SnapshotAndExpositionOfTheRunningAgent) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 60s)) << p.Stderr();

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  auto r = c.Get("/api/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto snap = nlohmann::json::parse(r->body, nullptr, false);
  ASSERT_TRUE(snap.is_object()) << r->body;
  EXPECT_EQ(snap.size(), 8u);
  const std::string suffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";
  EXPECT_TRUE(snap["proc"].contains("tessal3.collect.startTime" + suffix)) << r->body;

  r = c.Get("/api/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (const char* text : {"# TYPE sys_host_loadavg1min gauge\n", "# TYPE process_threads gauge\n",
                           "# TYPE process_cpu_seconds_total counter\n"}) {
    EXPECT_NE(r->body.find(text), std::string::npos) << text << r->body;
  }
}

}  // namespace
}  // namespace e2e
