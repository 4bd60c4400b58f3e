/*
 * Tests cleanLog, which deletes log files in the configured log directory whose names start with
 * the configured prefix. A file goes when it is older than the retention, which is raised to at
 * least 3600 s and written back. A file also goes when its index falls below the newest index
 * minus total size divided by file size. The logger's current file is never deleted. The fixture's
 * touch creates a file and sets its modification time back by the given age. configure writes the
 * Log settings, and left lists the names that remain. logIndex, the name parser behind the index
 * window, is tested at the end.
 */
#include "agent/cron/cleaner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "agent/config/config.h"
#include "quillon/log/log.h"
#include "testing/temp_dir.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
namespace cfg = agent::config;

class CleanerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Setting the modification time back is what makes a file look expired to the retention check.
  void touch(const std::string& name, int ageSeconds = 0) {
    std::ofstream(dir_ + "/" + name) << "x";
    fs::last_write_time(dir_ + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  void configure(int64_t size, int64_t total, int64_t retention, std::string prefix = "quillon_") {
    cfg::Write([&](cfg::GlobalConfig& c) {
      c.Log.Logdir = dir_;
      c.Log.Logprefix = prefix;
      c.Log.Logsize = size;
      c.Log.Logtotalsize = total;
      c.Log.Logretention = retention;
    });
  }
  std::set<std::string> left() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  agenttest::TempDir tmp_{"cleaner"};
  std::string dir_;
};

// Indexes 0 to 6 with total 200 and size 50 give a width of 200 / 50 = 4. The lowest kept index is
// 6 − 4 = 2, so indexes 0 and 1 go. Names without the prefix are never touched.
TEST_F(CleanerTest, KeepsTheNewestIndexWindow) {
  for (int i = 0; i <= 6; ++i) touch("quillon_20261214" + std::to_string(i) + ".log");
  touch("fatal.log");
  touch("kernel.record");
  configure(50, 200, 86400);
  cleanLog();
  EXPECT_EQ(left(), (std::set<std::string>{"quillon_202612142.log", "quillon_202612143.log",
                                           "quillon_202612144.log", "quillon_202612145.log",
                                           "quillon_202612146.log", "fatal.log", "kernel.record"}));
}

// Retention 100 is raised to 3600, so the 7200 s old file goes and the 10 s old one stays. The
// index window, 10 − 500 / 50 = 0, removes nothing. The old file without the prefix also stays.
TEST_F(CleanerTest, RemovesExpiredFilesAndWritesBackRetention) {
  touch("quillon_202612149.log", 7200);
  touch("quillon_2026121410.log", 10);
  touch("other_202612141.log", 7200);
  configure(50, 500, 100);  // below 3600: taken as 3600
  cleanLog();
  EXPECT_EQ(left(), (std::set<std::string>{"quillon_2026121410.log", "other_202612141.log"}));
  EXPECT_EQ(cfg::Read([](const cfg::GlobalConfig& c) { return c.Log.Logretention; }), 3600);
}

// The window here keeps only index 900 and up, and retention is 1 h. Even so, the logger's current
// file survives at 48 h old, so it is excluded before either rule applies.
TEST_F(CleanerTest, NeverRemovesTheLoggersCurrentFile) {
  ASSERT_TRUE(quillon::log::TryInitLogger(dir_, "quillon_", ".log", 50, "INFO").ok());
  std::string current = fs::path(quillon::log::CurrentFile()).filename().string();
  quillon::log::INFO("keep me");
  quillon::log::FlushForTest();
  fs::last_write_time(dir_ + "/" + current,
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  touch("quillon_20261214900.log");  // a far higher index
  configure(50, 0, 3600);
  cleanLog();
  EXPECT_TRUE(fs::exists(dir_ + "/" + current));
  EXPECT_TRUE(fs::exists(dir_ + "/quillon_20261214900.log"));
}

// −100 / 50 would be −2, but the width becomes 0, so only the highest index, 2, is kept.
TEST_F(CleanerTest, NegativeTotalSizeGivesWidthZero) {
  touch("quillon_202612141.log");
  touch("quillon_202612142.log");
  configure(50, -100, 86400);
  cleanLog();
  EXPECT_EQ(left(), (std::set<std::string>{"quillon_202612142.log"}));
}

// With an empty prefix, cleanLog removes nothing, even a file far past its retention.
TEST_F(CleanerTest, EmptyPrefixDoesNothing) {
  touch("quillon_202612141.log", 999999);
  configure(50, 0, 3600, "");
  cleanLog();
  EXPECT_EQ(left().size(), 1u);
}

// The index is the number after the prefix and its first eight characters, with an optional ".log"
// dropped. Nothing there, letters, "inf" or "nan" all give 0.
TEST(LogIndex, Names) {
  struct Case {
    const char* name;
    double want;
  } cases[] = {
      {"quillon_202612143.log", 3},   {"quillon_2026121412.log", 12}, {"quillon_20261214.log", 0},
      {"quillon_2026.log", 0},        {"quillon_20261214x.log", 0},   {"quillon_20261214inf", 0},
      {"quillon_20261214nan.log", 0}, {"quillon_202612142", 2},
  };
  for (auto& c : cases) EXPECT_EQ(logIndex(c.name, "quillon_"), c.want) << c.name;
}

}  // namespace
}  // namespace agent::cron
