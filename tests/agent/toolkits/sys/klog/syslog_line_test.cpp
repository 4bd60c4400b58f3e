// Kernel lines of the system log, their time and the record file.
#include "agent/toolkits/sys/klog/syslog_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/clock.h"
#include "quillon/log/log.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::sys {
namespace {

using agenttest::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using FixedClock = agenttest::FakeClock;

// The host's zone is whatever the machine has; these tests name theirs.
class Zone {
 public:
  // Saves the current TZ, or notes that it was unset, then sets the given zone. tzset makes the C
  // library's local-time functions use it at once.
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores the saved TZ or unsets it, so a nested Zone returns to the fixture's UTC0 and not to
  // the host's zone.
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

class KlogTest : public ::testing::Test {
 protected:
  // Every parse that needs the current year reads this fixed clock, and TearDown removes it so
  // later tests see the real clock.
  void SetUp() override { common::SetClockForTest(&clock_); }
  void TearDown() override { common::SetClockForTest(nullptr); }
  // Local time is UTC for every test of the fixture unless a test sets its own Zone.
  Zone zone_{"UTC0"};
  FixedClock clock_{1781524800, FixedClock::Mode::kReturn};  // 2026-06-15 12:00:00 UTC
};

TEST_F(KlogTest, LinesGiveKernelRecordsOrNone) {
  struct Case {
    const char* name;
    std::string line;
    bool record;
    int64_t time = 0;
    std::string message = "";
  };
  // The expected seconds are read in UTC0. For example, 1768471201 minus 1767607201 is 864000, the
  // ten days between Jan 15 and Jan 5 at the same hour.
  const Case cases[] = {
      {"two-digit day, kernel time stamp",
       "Jan 15 10:00:01 web01 kernel: [12345.678901] EXT4-fs error (device sda1): bad", true,
       1768471201, "EXT4-fs error (device sda1): bad"},
      {"padded one-digit day, kernel time stamp",
       "Jan  5 10:00:01 web01 kernel: [12.5] usb 1-1: new device", true, 1767607201,
       "usb 1-1: new device"},
      {"no kernel time stamp: the message starts right after the facility",
       "Jan 15 10:00:01 web01 kernel: Out of memory: Killed process 123", true, 1768471201,
       "Out of memory: Killed process 123"},
      {"a time stamp padded inside its brackets is no time stamp token",
       "Jan 15 10:00:01 web01 kernel: [    0.000000] Linux version", true, 1768471201,
       "[    0.000000] Linux version"},
      {"the time stamp may sit inside a longer token",
       "Jan 15 10:00:01 web01 kernel: <4>[77.001] eth0 down", true, 1768471201, "eth0 down"},
      {"blanks inside the message are kept", "Jan 15 10:00:01 web01 kernel: a  b", true, 1768471201,
       "a  b"},
      {"facility without colon", "Jan 15 10:00:01 web01 kernel x", true, 1768471201, "x"},
      {"padded day ending after the facility", "Jan  5 10:00:01 web01 kernel:", true, 1767607201,
       ""},
      {"two-digit day ending in a blank after the facility", "Jan 15 10:00:01 web01 kernel: ", true,
       1768471201, ""},
      {"time stamp and nothing after it", "Jan 15 10:00:01 web01 kernel: [1.5]", true, 1768471201,
       ""},
      {"another program", "Jan 15 10:00:01 web01 sshd[812]: Accepted publickey for root", false},
      {"a facility that only begins with kernel", "Jan 15 10:00:01 web01 kernelx: text", false},
      {"fewer than 6 tokens", "Jan 15 10:00:01 web01 kernel:", false},
      {"bad month", "Foo 15 10:00:01 web01 kernel: text", false},
      {"bad day", "Feb 30 10:00:01 web01 kernel: text", false},
      {"bad hour", "Jan 15 24:00:01 web01 kernel: text", false},
      {"one-digit minute", "Jan 15 10:0:01 web01 kernel: text", false},
      {"empty line", "", false},
  };
  // Builds "w0 w1 ... w99", a message of 100 blank-separated words, to show that the message is
  // not cut after a fixed number of tokens.
  std::string many;
  for (int i = 0; i < 100; ++i) many += (i ? " w" : "w") + std::to_string(i);
  auto longRec = analysisKlogString("Jan 15 10:00:01 web01 kernel: [1.5] " + many);
  ASSERT_TRUE(longRec.has_value());
  EXPECT_EQ(longRec->message, many);  // a message of many words keeps every one
  // The padded-day line "Jan  5 ... kernel:" gives a record, while the same line with a two-digit
  // day counts as fewer than 6 tokens and gives none. The extra blank of the padding is the only
  // difference between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = analysisKlogString(c.line);
    ASSERT_EQ(rec.has_value(), c.record);
    if (!rec) continue;
    EXPECT_EQ(rec->timeStamp, c.time);
    EXPECT_EQ(rec->facility, "kernel");
    EXPECT_EQ(rec->message, c.message);
  }
}

TEST_F(KlogTest, TimeIsLocalAndALineAheadOfNowBelongsToLastYear) {
  {
    Zone shanghai("CST-8");
    // In CST-8 local time is eight hours ahead of UTC, so the same wall-clock time is 28800
    // seconds earlier than the 1768471201 it gives under UTC0.
    auto t = formatTime("Jan", "15", "10:00:01");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, 1768442401);  // 02:00:01 UTC
  }
  // The clock sits exactly 86400 seconds before the Jan 3 00:00:00 below, on the edge of the rule
  // that picks the year.
  FixedClock newYear(1767312000, FixedClock::Mode::kReturn);  // 2026-01-02 00:00:00 UTC
  common::SetClockForTest(&newYear);
  struct Case {
    const char* month;
    const char* day;
    const char* time;
    int64_t want;
  };
  const Case cases[] = {
      {"Dec", "31", "23:00:00", 1767222000},  // last year's December
      {"Jan", "3", "00:00:00", 1767398400},   // one day ahead at most: this year
      {"Jan", "3", "00:00:01", 1735862401},   // beyond: last year
      {"jan", " 3", "00:00:00", 1767398400},  // lower case, day with its padding blank
  };
  // Jan 3 00:00:00 is one day ahead of the clock and stays in this year. One second later the
  // result moves back 31536000 seconds, a 365-day year.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.month) + " " + c.day + " " + c.time);
    auto t = formatTime(c.month, c.day, c.time);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
  // Extra text after the time, a full month name and an empty day are each rejected.
  EXPECT_FALSE(formatTime("Jan", "3", "00:00:00 x").ok());
  EXPECT_FALSE(formatTime("January", "3", "00:00:00").ok());
  EXPECT_FALSE(formatTime("Jan", "", "00:00:00").ok());
}

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "kernel.record").string();
  }
  // Truncates before writing, so each case starts from exactly the given text.
  void Put(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string Content() {
    std::ifstream f(path_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  agenttest::TempDir tmp_{"klog_record"};
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(RecordFile, ReadsTheSecondOrLogsAndGivesAnError) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<int64_t> want;
    std::string log;
  };
  // Only the digits before the first blank are parsed, so a trailing line end makes the whole text
  // fail. The logged text quotes the content as it was read.
  const Case cases[] = {
      {"a number", "1700000000", 1700000000, ""},
      {"a number and more after a blank", "1700000000 rest", 1700000000, ""},
      {"a trailing line end", "1700000000\n", std::nullopt,
       "[sys][readOrWriteData] time string(byte[]) to int64 failed,error: strconv.ParseInt: "
       "parsing \"1700000000\\n\": invalid syntax\n"},
      {"no number", "abc", std::nullopt,
       "[sys][readOrWriteData] time string(byte[]) to int64 failed,error: strconv.ParseInt: "
       "parsing \"abc\": invalid syntax\n"},
      {"an empty file", "", std::nullopt,
       "[sys][readOrWriteData] Read record file failed or empty file,error: <nil>\n"},
      {"no file", std::nullopt, std::nullopt,
       "[sys][readOrWriteData] Read record file failed or empty file,error: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first, so no earlier case leaves a file behind for the no-file case or
    // any other.
    std::filesystem::remove(path_);
    if (c.content) Put(*c.content);
    LogCapture logs;
    auto got = readOrWriteData(0, Read, path_);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_THAT(logs.Texts(quillon::log::kError), IsEmpty());
    } else {
      EXPECT_THAT(logs.Texts(quillon::log::kError), ElementsAre(HasSubstr(c.log)));
    }
  }
}

TEST_F(RecordFile, WriteReplacesTheWholeFileWithMode0644) {
  // The umask is set only around the create and put back at once, so the mode check does not
  // depend on the umask the test runner has.
  mode_t old = ::umask(022);
  ASSERT_TRUE(readOrWriteData(1700000000, Write, path_).ok());
  ::umask(old);
  EXPECT_EQ(Content(), "1700000000");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Writing 5 over 1700000000 must leave just "5", so a write truncates the file rather than
  // overwriting its start.
  ASSERT_TRUE(readOrWriteData(5, Write, path_).ok());
  EXPECT_EQ(Content(), "5");  // no digits of the longer number left behind
  auto back = readOrWriteData(0, Read, path_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, 5);

  // 2 is neither Read nor Write, so the call fails with "bad option".
  auto bad = readOrWriteData(1, 2, path_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad option");

  LogCapture logs;
  // The parent directory does not exist, so the open fails and an error naming the open is logged.
  EXPECT_FALSE(readOrWriteData(1, Write, (dir_ / "missing" / "kernel.record").string()).ok());
  EXPECT_THAT(
      logs.Texts(quillon::log::kError),
      ElementsAre(HasSubstr("[sys][WriteDataToFile]Write data to file failed,error: open ")));
}

}  // namespace
}  // namespace agent::sys
