// The standalone peer program: it names its port, prints one line per value
// received and ends on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/transfer.h"
#include "quillon/log/log.h"

namespace {

TEST(BackendPeerProgram, PrintsEveryValueItReceives) {
  std::string logDir = std::string(AGENT_BINARY_DIR) + "/tests/peers/backend/logs";
  std::filesystem::create_directories(logDir);
  ASSERT_TRUE(quillon::log::TryInitLogger(logDir, "peer_", ".log", 50, "INFO").ok());
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(BACKEND_PEER_PROGRAM, BACKEND_PEER_PROGRAM, "-port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[4096];
  ASSERT_TRUE(fgets(line, sizeof line, f));
  std::string first = line;
  ASSERT_EQ(first.rfind("listening on 127.0.0.1:", 0), 0u) << first;
  std::string addr = first.substr(13, first.size() - 14);

  agent::config::Write([&](agent::config::GlobalConfig& c) {
    c.Ip = "10.1.2.3";
    c.Transfer.Addr = addr;
    c.Transfer.Timeout = 10;
    c.Transfer.Token = "Tk9x2Lq7Zp";
  });
  std::vector<agent::rpc::MetricValue> values(2);
  values[0].set_metric("sys.host.a");
  values[1].set_metric("sys.host.b");
  ASSERT_TRUE(agent::rpc::Update(values, 1).ok());
  ASSERT_TRUE(agent::rpc::StringUpdate({}).ok());

  std::string got;
  for (int i = 0; i < 3 && fgets(line, sizeof line, f); ++i) got += line;
  EXPECT_NE(got.find(" 10.1.2.3 Metric: \"sys.host.a\"\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" 10.1.2.3 Metric: \"sys.host.b\"\n"), std::string::npos) << got;
  EXPECT_NE(got.find("StringUpdate "), std::string::npos) << got;
  EXPECT_NE(got.find(" (no values)\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Tk9x2Lq7Zp"), std::string::npos);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(f);
}

}  // namespace
