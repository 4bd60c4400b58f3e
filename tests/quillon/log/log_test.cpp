/*
 * Tests the logger's file naming, level parsing, line format, rotation by day and by size, file
 * modes, and replacement during concurrent logging. Each test sets up the logger in a fresh
 * temporary directory with TryInitLogger and calls FlushForTest before reading files, so that
 * pending lines are on disk. FixedTime pins the wall clock and the time zone, which makes the
 * expected headers and file names exact.
 */
#include "quillon/log/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace quillon::log {
namespace {

namespace fs = std::filesystem;

using agenttest::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Local time is UTC and the process clock a fake one while it lives.
class FixedTime {
 public:
  explicit FixedTime(int64_t unixSeconds)
      : clock_(unixSeconds, agenttest::FakeClock::Mode::kReturn) {
    // Both the old TZ value and whether TZ was set at all are saved, so the destructor can restore
    // the environment exactly.
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    common::SetClockForTest(&clock_);
  }
  ~FixedTime() {
    // The fake clock is unhooked before it is destroyed along with this object.
    common::SetClockForTest(nullptr);
    if (hadTz_) {
      ::setenv("TZ", savedTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  agenttest::FakeClock& clock() { return clock_; }

 private:
  agenttest::FakeClock clock_;
  std::string savedTz_;
  bool hadTz_ = false;
};

std::vector<std::string> readLines(const std::string& dir) {
  std::vector<std::string> out;
  // Directory order is unspecified, so callers compare lines by count or content, never by
  // position across files.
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
  // A name is the prefix, eight day digits, then the index. A trailing non-digit, another
  // directory, too few digits and the overlong index are all rejected, and an empty dir matches a
  // name with no directory.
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
  // Only all-upper or all-lower level words are recognised; any other word, mixed case included,
  // falls back to info.
  EXPECT_EQ(ParseLevel("Debug"), kInfo);
  EXPECT_EQ(ParseLevel("verbose"), kInfo);
}

TEST(Logger, LineFormAndLevels) {
  TempDir d;
  // At level WARN the INFO and DEBUGF lines are dropped, which leaves three lines.
  ASSERT_TRUE(TryInitLogger(d.path(), "t_", ".log", 1, "WARN").ok());
  INFO("dropped");
  DEBUGF("dropped %d", 1);
  WARN("[cron][Collect]", "transfer", "is disable");
  // The message's own trailing newline is not doubled in the file.
  ERRORF("[x] value %d\n", 7);
  ERRORF("");
  FlushForTest();
  auto lines = readLines(d.path());
  ASSERT_EQ(lines.size(), 3u);
  // The header is the bracketed local time with one to six fraction digits, then a space; Consume
  // strips it so that the rest can be compared exactly.
  RE2 header(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,6}\] )");
  re2::StringPiece sp(lines[0]);
  ASSERT_TRUE(RE2::Consume(&sp, header));
  // The first argument follows the level tag directly, and the others are joined with single
  // spaces.
  EXPECT_EQ(std::string(sp), "[WARN][cron][Collect] transfer is disable");
  sp = lines[1];
  ASSERT_TRUE(RE2::Consume(&sp, header));
  EXPECT_EQ(std::string(sp), "[ERROR][x] value 7");
  sp = lines[2];
  ASSERT_TRUE(RE2::Consume(&sp, header));
  EXPECT_EQ(std::string(sp), "[ERROR]");  // an empty message is the header alone
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "t_", ".log", 0));
}

TEST(Logger, LinesAreWrittenAsTheyWereMadeWhateverTheirSize) {
  using std::chrono::microseconds;
  TempDir d;
  FixedTime time(1797266826);  // 2026-12-14 16:47:06 UTC
  ASSERT_TRUE(TryInitLogger(d.path(), "b_", ".log", 50, "DEBUG").ok());
  // Fractions are printed without padding: a step of 5 µs gives .5, a further 123456 µs gives
  // .123461, and 876539 µs more reaches the whole second, which prints as .0.
  struct Line {
    int64_t advanceUs;
    int level;
    std::string message;
    std::string header;
  } lines[] = {
      {0, kInfo, "short", "[2026-12-14 16:47:06.0] [INFO]"},
      {5, kWarn, "ends with its line end\n", "[2026-12-14 16:47:06.5] [WARN]"},
      {0, kError, "", "[2026-12-14 16:47:06.5] [ERROR]"},
      {123456, kDebug, std::string(200000, 'x') + "tail", "[2026-12-14 16:47:06.123461] [DEBUG]"},
      {0, kInfo, std::string(4096, 'a'), "[2026-12-14 16:47:06.123461] [INFO]"},
      {0, kInfo, std::string(4097, 'b'), "[2026-12-14 16:47:06.123461] [INFO]"},
      {876539, kInfo, std::string(8191, 'c') + "\n", "[2026-12-14 16:47:07.0] [INFO]"},
      {999999, kWarn, "next second", "[2026-12-14 16:47:07.999999] [WARN]"},
  };
  std::string want;
  for (const Line& l : lines) {
    // StepWall moves the fake wall clock before Output, which fixes each line's header.
    time.clock().StepWall(microseconds(l.advanceUs));
    Output(l.level, l.message);
    want += l.header + l.message;
    // The expected text gets a newline only when the message does not already end in one.
    if (!l.message.empty() && l.message.back() != '\n') want += '\n';
  }
  FlushForTest();
  // The empty message is the header alone: the next line follows it at once.
  EXPECT_EQ(readFile(CurrentFile()), want);
}

TEST(Logger, FollowsTheDayAndAFileRenamedAway) {
  TempDir d;
  FixedTime time(1797292799);  // 2026-12-14 23:59:59 UTC
  ASSERT_TRUE(TryInitLogger(d.path(), "n_", ".log", 50, "DEBUG").ok());
  // The file name is the prefix, the local day's eight digits and index 0.
  const std::string first = d.path() + "/n_202612140.log";
  EXPECT_EQ(CurrentFile(), first);
  INFO("before midnight");
  // Two seconds past the day's last second crosses midnight, so the next line goes to the next
  // day's index-0 file.
  time.clock().StepWall(std::chrono::seconds(2));
  INFO("after midnight");
  FlushForTest();
  const std::string next = d.path() + "/n_202612150.log";
  EXPECT_EQ(CurrentFile(), next);
  EXPECT_NE(readFile(first).find("before midnight"), std::string::npos);
  EXPECT_NE(readFile(next).find("after midnight"), std::string::npos);

  // An operator moves the file away: a later second's line makes it anew.
  fs::rename(next, next + ".old");
  // Afterwards the new file must hold only the new line, and the moved file must still hold the
  // line written before the rename.
  time.clock().StepWall(std::chrono::seconds(1));
  INFO("after the move");
  FlushForTest();
  EXPECT_EQ(readFile(next).find("after midnight"), std::string::npos);
  EXPECT_NE(readFile(next).find("after the move"), std::string::npos);
  EXPECT_NE(readFile(next + ".old").find("after midnight"), std::string::npos);
}

TEST(Logger, StartIndexFromTodaysNewestFile) {
  TempDir d;
  const int64_t mb = 1048576;
  // make creates an indexed log file of the given size and backdates its modification time by age
  // seconds, which makes file 3 the newest.
  auto make = [&](int idx, int64_t size, int age) {
    std::string name = LogName(d.path(), "s_", ".log", idx);
    { std::ofstream(name) << ""; }
    ASSERT_EQ(::truncate(name.c_str(), size), 0);
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age);
    fs::last_write_time(name, t);
  };
  make(1, 10, 100);
  make(3, 2 * mb + 1, 10);  // newest, larger than the 2 MB limit
  // The newest file, index 3, exceeds the 2 MB limit (2097152 bytes) by one byte, so the logger
  // starts index 4 instead of appending to it.
  ASSERT_TRUE(TryInitLogger(d.path(), "s_", ".log", 2, "DEBUG").ok());
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "s_", ".log", 4));

  TempDir e;
  std::string name = LogName(e.path(), "s_", ".log", 3);
  { std::ofstream(name) << ""; }
  ASSERT_EQ(::truncate(name.c_str(), 2 * mb), 0);  // exactly at the limit: kept
  ASSERT_TRUE(TryInitLogger(e.path(), "s_", ".log", 2, "DEBUG").ok());
  // A file of exactly 2097152 bytes is still used, so the logger appends to index 3.
  EXPECT_EQ(CurrentFile(), name);
}

TEST(Logger, FilesAre0640InDirectories0750EvenWithoutAUmask) {
  TempDir d;
  const std::string dir = d.path() + "/logs/sub";
  // With umask 0 any looser mode requested by the logger would show, so 0640 and 0750 prove the
  // logger sets the modes itself.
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
  // 700 lines of 2000 bytes plus headers pass the 1 MB limit once, so index 1 is current and index
  // 0 remains.
  for (int i = 0; i < 700; ++i) INFO(payload);  // about 1.4 MB
  FlushForTest();
  EXPECT_EQ(CurrentFile(), LogName(d.path(), "r_", ".log", 1));
  EXPECT_TRUE(fs::exists(LogName(d.path(), "r_", ".log", 0)));

  // After the current file is removed, the next line recreates it at the same index instead of
  // moving on.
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
    // k % 5 cycles through five prefixes, so each replacement usually switches to another file set
    // while the threads keep logging.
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
  // Polls up to 200 times, 50 ms apart (ten seconds in all), while closed loggers finish writing.
  for (int attempt = 0; attempt < 200; ++attempt) {
    seen.clear();
    for (auto& l : readLines(d.path())) {
      size_t at = l.find("line ");
      // Each line is keyed by its text from "line " onward, without the header, so a duplicated
      // line counts twice.
      if (at != std::string::npos) seen[l.substr(at)]++;
    }
    if (seen.size() == kThreads * kLines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // All 24000 distinct lines must appear, and each exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (auto& [line, n] : seen) ASSERT_EQ(n, 1) << line;
}

}  // namespace
}  // namespace quillon::log
