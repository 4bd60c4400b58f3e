// Black-box tests of the built agent: command line, configuration failures,
// start-up output, the start stamp, the log file and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "e2e/agent_process.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string todayDigits() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

TEST(CommandLine, VersionWinsAndReadsNothing) {
  TempDir d;
  auto r = RunAgent({"-c", "/nonexistent", "-v", "-u", "-d", "x"}, d.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2.3.10\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));
  EXPECT_EQ(RunAgent({"--v"}, d.path()).out, "2.3.10\n");
}

TEST(CommandLine, HelpAndBadFlags) {
  TempDir d;
  std::string defaultPath =
      std::filesystem::path(AGENT_BINARY_DIR "/src").lexically_normal().string() + "/etc/cfg.json";
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = RunAgent({h}, d.path());
    EXPECT_EQ(r.status, 0) << h;
    for (const char* text :
         {"configuration file, json format", "show version", "upload data", "post data"})
      EXPECT_NE(r.err.find(text), std::string::npos) << h << " lacks " << text;
    EXPECT_NE(r.err.find("(default \"" + defaultPath + "\")"), std::string::npos) << r.err;
  }
  auto r = RunAgent({"-x"}, d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -x"), std::string::npos);
  EXPECT_NE(r.err.find("show version"), std::string::npos);
  r = RunAgent({"-c"}, d.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag needs an argument: -c"), std::string::npos);
}

TEST(CommandLine, ConfigurationFailures) {
  TempDir d;
  auto r = RunAgent({"-c", "/nonexistent/cfg.json"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR][config][LoadConfig] config file: /nonexistent/cfg.json is not "
                       "existent. maybe you need `mv cfg.example.json cfg.json`"),
            std::string::npos)
      << r.err;

  r = RunAgent({"-c="}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR][config][LoadConfig] use -c to specify configuration file"),
            std::string::npos)
      << r.err;

  WriteFile(d / "bad.json", "{\"transfer\": {\"token\": \"s3cr3tT0ken\", \"interval\": \"60\"}}");
  r = RunAgent({"-c", d / "bad.json"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.err.find("[ERROR][config][LoadConfig] parse config file: " + (d / "bad.json") + " fail:"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cr3tT0ken"), std::string::npos);

  // The upload mode loads the configuration first, quietly.
  r = RunAgent({"-u", "-c", "/nonexistent/cfg.json"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not existent"), std::string::npos);
}

TEST(Service, StartsStampsTicksAndStopsOnSigterm) {
  TempDir d;
  WriteFile(d / "cfg.json", ExampleConfig());
  for (int start = 1; start <= 2; ++start) {
    AgentProcess p({"-c", d / "cfg.json"}, d.path(),
                   {{"http_proxy", "http://alice:s3cret@127.0.0.1:3128"},
                    {"https_proxy", "bob:pw%40x@127.0.0.1:3129"}});
    ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 20s)) << p.Stdout() << p.Stderr();
    std::string out = p.Stdout();
    EXPECT_EQ(out.find("alice"), std::string::npos);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("bob"), std::string::npos);
    EXPECT_EQ(out.find("pw%40x"), std::string::npos);
    EXPECT_NE(out.find("http://***:***@127.0.0.1:3128\n***:***@127.0.0.1:3129\n[main] start agent "
                       "success\n"),
              std::string::npos)
        << out;
    EXPECT_NE(p.Stderr().find("[INFO][config][LoadConfig] read config file: " + (d / "cfg.json") +
                              " success"),
              std::string::npos)
        << p.Stderr();

    std::string logFile = d / ("log/quillon_" + todayDigits() + "0.log");
    bool ticked = false;
    for (int i = 0; i < 100 && !ticked; ++i) {
      ticked = ReadFile(logFile).find("[INFO][main] ticker: ") != std::string::npos;
      if (!ticked) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ticked) << "no ticker line in " << logFile;
    std::regex line(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,6}\] \[INFO\]\[main\] ticker: \d{10}\n)");
    EXPECT_TRUE(std::regex_search(ReadFile(logFile), line)) << ReadFile(logFile);

    ASSERT_TRUE(p.WaitSignalWait(20s));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Stderr().find("[main] stop begin.Signal: terminated\n"), std::string::npos);
    EXPECT_NE(p.Stderr().find("[main] stopping agent ok\n"), std::string::npos);

    std::string fatal = ReadFile(d / "log/fatal.log");
    std::regex stamp(
        R"(agent start time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
    int lines = 0;
    for (auto it = std::sregex_iterator(fatal.begin(), fatal.end(), stamp);
         it != std::sregex_iterator(); ++it)
      ++lines;
    EXPECT_EQ(lines, start) << fatal;
    EXPECT_EQ(std::count(fatal.begin(), fatal.end(), '\n'), start);
  }
}

TEST(Service, InterruptAndQuitNameTheirSignal) {
  TempDir d;
  WriteFile(d / "cfg.json", ExampleConfig());
  for (auto [signo, word] : {std::pair{SIGINT, "interrupt"}, std::pair{SIGQUIT, "quit"}}) {
    AgentProcess p({"-c", d / "cfg.json"}, d.path());
    ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 20s));
    ASSERT_TRUE(p.WaitSignalWait(20s));
    p.Signal(signo);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_NE(p.Stderr().find(std::string("[main] stop begin.Signal: ") + word + "\n"),
              std::string::npos)
        << p.Stderr();
  }
}

TEST(Service, LogDirectoryBelowAFileFailsWith255) {
  TempDir d;
  WriteFile(d / "plain", "x");
  WriteFile(d / "cfg.json", ExampleConfig({{"log.logdir", "\"plain/log\""}}));
  auto r = RunAgent({"-c", d / "cfg.json"}, d.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Init Logger fail:"), std::string::npos) << r.out;
}

TEST(Service, UnwritableStampStillStarts) {
  TempDir d;
  std::filesystem::create_directories(d / "log/fatal.log");  // a directory in its place
  WriteFile(d / "cfg.json", ExampleConfig());
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStdout("[main] open fatal path err: ", 20s)) << p.Stdout();
  EXPECT_NE(p.Stdout().find("[main] start agent success\n"), std::string::npos);
  ASSERT_TRUE(p.WaitSignalWait(20s));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Service, WaitsForZooKeeperAndSigtermKeepsItsDefaultEffectMeanwhile) {
  TempDir d;
  int port = peers::FreeLoopbackPort();  // nothing listens there
  WriteFile(d / "cfg.json", ExampleConfig({{"zk", "\"127.0.0.1:" + std::to_string(port) + "\""}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  EXPECT_FALSE(p.WaitStdout("[main] start agent success", 5s)) << "start-up did not wait";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 128 + SIGTERM);
  EXPECT_EQ(p.Stderr().find("[main] stop begin.Signal"), std::string::npos);
}

}  // namespace
}  // namespace e2e
