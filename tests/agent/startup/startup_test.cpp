#include "agent/startup/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

namespace agent::startup {
namespace {

TEST(Flags, Table) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string c, d, error;
    bool v = false, u = false;
  } cases[] = {
      {{}, ParseOutcome::kRun, "DEF", "", ""},
      {{"-c", "a.json"}, ParseOutcome::kRun, "a.json", "", ""},
      {{"--c=b.json", "-d", "{}"}, ParseOutcome::kRun, "b.json", "{}", ""},
      {{"-c="}, ParseOutcome::kRun, "", "", ""},
      {{"-v", "-u=false"}, ParseOutcome::kRun, "DEF", "", "", true, false},
      {{"-u", "stray", "-x"}, ParseOutcome::kRun, "DEF", "", "", false, true},
      {{"--", "-x"}, ParseOutcome::kRun, "DEF", "", ""},
      {{"-x"}, ParseOutcome::kError, "", "", "flag provided but not defined: -x"},
      {{"-d"}, ParseOutcome::kError, "", "", "flag needs an argument: -d"},
      {{"-v=maybe"},
       ParseOutcome::kError,
       "",
       "",
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---c"}, ParseOutcome::kError, "", "", "bad flag syntax: ---c"},
      {{"-help"}, ParseOutcome::kHelp, "", "", ""},
      {{"--h"}, ParseOutcome::kHelp, "", "", ""},
  };
  for (auto& c : cases) {
    ParseResult r = ParseFlags(c.args, "DEF");
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(r.outcome, c.outcome) << name;
    if (c.outcome == ParseOutcome::kError) {
      EXPECT_EQ(r.error, c.error) << name;
    } else if (c.outcome == ParseOutcome::kRun) {
      EXPECT_EQ(r.options.c, c.c) << name;
      EXPECT_EQ(r.options.d, c.d) << name;
      EXPECT_EQ(r.options.v, c.v) << name;
      EXPECT_EQ(r.options.u, c.u) << name;
    }
  }
}

TEST(Flags, DefaultConfigPath) {
  std::string cwd = std::filesystem::current_path().string();
  std::string parent = std::filesystem::current_path().parent_path().string();
  EXPECT_EQ(DefaultConfigPath("/usr/local/agent/bin/agent"), "/usr/local/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("./bin/agent"), cwd + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("../x/bin/agent"), parent + "/x/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("/agent"), "/etc/cfg.json");
}

TEST(Proxy, MasksUserAndPassword) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://u:p@h:3128", "http://***:***@h:3128"},
      {"u:p@h:3128", "***:***@h:3128"},
      {"http://al%69ce:s3%40cret@h:3128/", "http://***:***@h:3128/"},
      {"http://user@h:3128", "http://***@h:3128"},
      {"http://u:p/w@x@h:3128", "http://***:***@h:3128"},
  };
  for (auto& c : cases) EXPECT_EQ(MaskProxy(c.in), c.want) << c.in;
}

TEST(Stamp, LineForm) {
  std::regex form(
      R"(agent start time: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)");
  EXPECT_TRUE(std::regex_match(StartStampLine(), form)) << StartStampLine();
}

}  // namespace
}  // namespace agent::startup
