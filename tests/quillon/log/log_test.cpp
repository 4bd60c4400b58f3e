#include "quillon/log/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace quillon::log {
namespace {

namespace fs = std::filesystem;

using agenttest::TempDir;

std::vector<std::string> readLines(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
  }
  return out;
}

TEST(LogName, ParseIdxTable) {
  struct Case {
    std::string name, dir, prefix, suffix;
    int64_t idx;  // -1: error
  } cases[] = {
      {"log/quillon_202612140.log", "log", "quillon_", ".log", 0},
      {"log/quillon_2026121417.log", "log", "quillon_", ".log", 17},
      {"/var/x/a_20261214x.log", "/var/x", "a_", ".log", -1},
      {"other/quillon_202612143.log", "/srv/agent", "quillon_", ".log", -1},
      {"log/quillon_2026.log", "log", "quillon_", ".log", -1},
      {"log/quillon_2026121499999999999.log", "log", "quillon_", ".log", -1},
      {"quillon_202612145.log", "", "quillon_", ".log", 5},
  };
  for (auto& c : cases) {
    auto r = ParseIdx(c.name, c.dir, c.prefix, c.suffix);
    if (c.idx < 0) {
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.idx) << c.name;
    }
  }
}

TEST(LogLevel, Words) {
  EXPECT_EQ(ParseLevel("DEBUG"), kDebug);
  EXPECT_EQ(ParseLevel("debug"), kDebug);
  EXPECT_EQ(ParseLevel("WARN"), kWarn);
  EXPECT_EQ(ParseLevel("error"), kError);
  EXPECT_EQ(ParseLevel("Debug"), kInfo);
  EXPECT_EQ(ParseLevel("verbose"), kInfo);
}

TEST(Logger, LineFormAndLevels) {
  TempDir d;
  ASSERT_TRUE(TryInitLogger(d.path(), "t_", ".log", 1, "WARN").ok());
  INFO("dropped");
  DEBUGF("dropped %d", 1);
  WARN("[cron][Collect]", "transfer", "is disable");
  ERRORF("[x] value %d\n", 7);
  ERRORF("");
  FlushForTest();
  auto lines = readLines(d.path());
  ASSERT_EQ(lines.size(), 3u);
  RE2 header(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,6}\] )");
  re2::StringPiece sp(lines[0]);
  ASSERT_TRUE(RE2::Consume(&sp, header));
  EXPECT_EQ(std::string(sp), "[WARN][cron][Collect] transfer is disable");
  sp = lines[1];
  ASSERT_TRUE(RE2::Consume(&sp, header));
  EXPECT_EQ(std::string(sp), "[ERROR][x] value 7");
  sp = lines[2];
  ASSERT_TRUE(RE2::Consume(&sp, header));
  EXPECT_EQ(std::string(sp), "[ERROR]");  // an empty message is the header alone
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "t_", ".log", 0));
}

TEST(Logger, StartIndexFromTodaysNewestFile) {
  TempDir d;
  const int64_t mb = 1048576;
  auto make = [&](int idx, int64_t size, int age) {
    std::string name = LogName(d.path(), "s_", ".log", idx);
    { std::ofstream(name) << ""; }
    ASSERT_EQ(::truncate(name.c_str(), size), 0);
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(name, t);
  };
  make(1, 10, 100);
  make(3, 2 * mb + 1, 10);  // newest, larger than the 2 MB limit
  ASSERT_TRUE(TryInitLogger(d.path(), "s_", ".log", 2, "DEBUG").ok());
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "s_", ".log", 4));

  TempDir e;
  std::string name = LogName(e.path(), "s_", ".log", 3);
  { std::ofstream(name) << ""; }
  ASSERT_EQ(::truncate(name.c_str(), 2 * mb), 0);  // exactly at the limit: kept
  ASSERT_TRUE(TryInitLogger(e.path(), "s_", ".log", 2, "DEBUG").ok());
  EXPECT_EQ(CurrentFile(), name);
}

TEST(Logger, FilesAre0640InDirectories0750EvenWithoutAUmask) {
  TempDir d;
  const std::string dir = d.path() + "/logs/sub";
  mode_t old = ::umask(0);
  common::Error err = TryInitLogger(dir, "m_", ".log", 50, "INFO");
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  struct stat st;
  ASSERT_EQ(::stat(LogName(dir, "m_", ".log", 0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const std::string& p : {dir, d.path() + "/logs"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u) << p;
  }
}

TEST(Logger, RotatesBySizeAndReopensRemovedFile) {
  TempDir d;
  ASSERT_TRUE(TryInitLogger(d.path(), "r_", ".log", 1, "DEBUG").ok());
  std::string payload(2000, 'x');
  for (int i = 0; i < 700; ++i) INFO(payload);  // about 1.4 MB
  FlushForTest();
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "r_", ".log", 1));
  EXPECT_TRUE(fs::exists(LogName(d.path(), "r_", ".log", 0)));

  fs::remove(CurrentFile());
  INFO("after removal");
  FlushForTest();
  EXPECT_TRUE(fs::exists(LogName(d.path(), "r_", ".log", 1)));
}

TEST(Logger, ReplacingWhileEightThreadsLogLosesNoLine) {
  TempDir d;
  ASSERT_TRUE(TryInitLogger(d.path(), "p0_", ".log", 50, "DEBUG").ok());
  constexpr int kThreads = 8, kLines = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) INFOF("line %d %d", t, i);
    });
  }
  std::thread replacer([&] {
    for (int k = 1; !done.load(); ++k) {
      ASSERT_TRUE(
          TryInitLogger(d.path(), "p" + std::to_string(k % 5) + "_", ".log", 50, "DEBUG").ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  replacer.join();
  FlushForTest();

  // Closed loggers drain on their own threads; give them time to finish.
  std::map<std::string, int> seen;
  for (int attempt = 0; attempt < 200; ++attempt) {
    seen.clear();
    for (auto& l : readLines(d.path())) {
      size_t at = l.find("line ");
      if (at != std::string::npos) seen[l.substr(at)]++;
    }
    if (seen.size() == kThreads * kLines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (auto& [line, n] : seen) ASSERT_EQ(n, 1) << line;
}

}  // namespace
}  // namespace quillon::log
