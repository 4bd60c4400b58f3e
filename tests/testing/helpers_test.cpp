// The shared test helpers: where temporary directories go and that they go
// away, what the log captures keep and wait for, and how far a descriptor of
// the process has read a file, and that checks run in a fresh run count.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"
#include "testing/fresh_run.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

namespace agenttest {
namespace {

namespace fs = std::filesystem;
namespace log = quillon::log;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Sets TMPDIR for its life and puts the old value back.
class ScopedTmpdir {
 public:
  // The old value is read before TMPDIR is changed so the destructor can put it back; a null
  // `value` unsets the variable, which lets a case cover the unset path.
  explicit ScopedTmpdir(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", value, 1);
    }
  }
  // With no old value TMPDIR is unset again, not left at the tested value, so later tests in the
  // process see the environment they started with.
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset at construction; a set but empty variable is kept as an empty
  // string and restored as such.
  std::optional<std::string> old_;
};

TEST(TempDir, IsAPrivateFreshDirectoryRemovedWithItsTree) {
  std::string path;
  {
    // Both directories share a name, so distinct paths show that mkdtemp fills the XXXXXX part
    // differently for each.
    TempDir a("helpers_test"), b("helpers_test");
    path = a.path();
    EXPECT_NE(a.path(), b.path());
    // rfind at position 0 checks that the name starts with the given name and a dot, as in
    // "helpers_test.Ab3xYz".
    EXPECT_EQ(fs::path(path).filename().string().rfind("helpers_test.", 0), 0u) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 0777 drops the file-type bits, leaving the 0700 mode that mkdtemp gives.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(path));

    std::string file = a.Write("deep/er/file.txt", "one");
    EXPECT_EQ(file, a / "deep/er/file.txt");
    EXPECT_EQ(file, path + "/deep/er/file.txt");
    // Write opens with trunc, so the second text replaces the first.
    a.Write("deep/er/file.txt", "two");  // replaced, not appended
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
  }
  // The destructor of `a` ran at the end of the block and removed the tree together with the file
  // written under it.
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, GoesUnderTmpdirOrElseTmp) {
  TempDir outer("helpers_outer");
  // TempDir strips trailing slashes, so "dir//" must give the same parent as "dir".
  const std::string slashes = outer.path() + "//";
  struct Case {
    const char* tmpdir;
    std::string parent;
  } cases[] = {
      {outer.path().c_str(), outer.path()},
      {slashes.c_str(), outer.path()},
      {"", "/tmp"},
      {nullptr, "/tmp"},
  };
  // Each case gets its own ScopedTmpdir, restored at the end of the iteration before the next case
  // sets its value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    ScopedTmpdir env(c.tmpdir);
    TempDir d("helpers_test");
    // For the empty and unset cases the parent of "/tmp/helpers_test.XXXXXX" is "/tmp", showing
    // that both fall back alike.
    EXPECT_EQ(fs::path(d.path()).parent_path().string(), c.parent);
    EXPECT_TRUE(fs::is_directory(d.path()));
  }
}

TEST(TempDirDeathTest, AnUnusableBaseEndsTheProcessInsteadOfUsingAnEmptyPath) {
  TempDir outer("helpers_outer");
  std::string missing = outer / "missing";
  // setenv runs inside the death statement, so only the dying child's environment changes; mkdtemp
  // fails there, and the message must name the template as it was built, before mkdtemp touched
  // it.
  EXPECT_DEATH(
      {
        ::setenv("TMPDIR", missing.c_str(), 1);
        TempDir d("helpers_test");
      },
      "cannot make the temporary directory " + missing + "/helpers_test.XXXXXX");
}

TEST(LogCapture, KeepsLevelsAndTextsAndStopsTaking) {
  LogCapture all;
  // Two captures are live at once; warnAndUp drops everything below kWarn.
  LogCapture warnAndUp(log::kWarn);
  log::DEBUG("dbg", 1);
  log::WARNF("w %d", 2);
  log::ERRORF("e %s\n", "three");
  log::WARNF("w %d", 4);
  all.Stop();
  // After Stop, `all` misses this line, while warnAndUp, still live, catches it.
  log::ERRORF("after stop");
  all.Stop();  // twice is harmless

  EXPECT_THAT(all.Texts(), ElementsAre("dbg 1\n", "w 2", "e three\n", "w 4"));
  EXPECT_THAT(all.Lines(), ElementsAre("dbg 1", "w 2", "e three", "w 4"));
  EXPECT_THAT(all.Texts(log::kWarn), ElementsAre("w 2", "w 4"));
  EXPECT_THAT(all.Lines(log::kError), ElementsAre("e three"));
  // All joins the texts as given: "w 2" has no line end, so it runs straight into "e three\n".
  EXPECT_EQ(all.All(), "dbg 1\nw 2e three\nw 4");
  EXPECT_THAT(all.Matching("w "), ElementsAre("w 2", "w 4"));
  EXPECT_EQ(all.CountContaining("three"), 1u);
  EXPECT_EQ(all.Count(log::kError, "e three"), 1);
  EXPECT_EQ(all.Count(log::kWarn, "e three"), 0);
  // Count compares whole lines without the line end, so the prefix "e thre" does not match;
  // CountPrefix is the call for prefixes.
  EXPECT_EQ(all.Count(log::kError, "e thre"), 0);
  EXPECT_EQ(all.CountPrefix(log::kWarn, "w "), 2);
  auto entries = all.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, log::kDebug);
  EXPECT_EQ(entries[0].text, "dbg 1\n");

  EXPECT_THAT(warnAndUp.Texts(), ElementsAre("w 2", "e three\n", "w 4", "after stop"));
}

TEST(LogCapture, WaitsForALineAnotherTaskLogsUntilTheDeadline) {
  LogCapture logs;
  std::thread later([] {
    std::this_thread::sleep_for(50ms);
    log::INFOF("[test] ready\n");
  });
  EXPECT_TRUE(logs.WaitFor(log::kInfo, "[test] ready"));
  EXPECT_TRUE(logs.WaitForContaining("ready"));
  later.join();

  auto start = std::chrono::steady_clock::now();
  // The line exists only at kInfo, so both waits run their full 100 ms, giving at least 200 ms in
  // all.
  EXPECT_FALSE(logs.WaitFor(log::kWarn, "[test] ready", 100ms));  // other level
  EXPECT_FALSE(logs.WaitForContaining("never", 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(StderrCapture, CatchesTheStandardErrorLoggerAndGivesDescriptorTwoBack) {
  struct stat before {};
  // The device and inode of descriptor 2 are noted so the test can check that the destructor put
  // the same file back.
  ASSERT_EQ(::fstat(2, &before), 0);
  {
    StderrCapture cap;
    log::StdPrintf("[test] one %d", 1);
    // A plain fprintf also lands in the file because descriptor 2 itself is redirected, so Count
    // finds both "one" lines.
    std::fprintf(stderr, "[test] one %d\n", 2);
    std::thread later([] {
      std::this_thread::sleep_for(50ms);
      log::StdPrintln("[test]", "late");
    });
    EXPECT_TRUE(cap.WaitFor("[test] late\n"));
    later.join();
    EXPECT_EQ(cap.Count("[test] one "), 2);
    EXPECT_NE(cap.Text().find("helpers_test.cpp:"), std::string::npos) << cap.Text();
    EXPECT_FALSE(cap.WaitFor("never", 50ms));
  }
  struct stat after {};
  ASSERT_EQ(::fstat(2, &after), 0);
  EXPECT_EQ(after.st_dev, before.st_dev);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Followers are watched by where their descriptor stands, also once the file
// has been renamed under them; another file's descriptors do not count.
TEST(ReadOffset, IsThePositionOfTheDescriptorsOnTheNamedFile) {
  TempDir dir("read_offset");
  const std::string a = (fs::path(dir.path()) / "a").string();
  const std::string b = (fs::path(dir.path()) / "b").string();
  std::ofstream(a) << "0123456789";
  std::ofstream(b) << "0123456789";
  // The ofstream temporaries closed at the end of their statements, so no descriptor holds either
  // file yet.
  EXPECT_EQ(ReadOffset(a), -1);  // written and closed: nothing holds it
  EXPECT_EQ(ReadOffset((fs::path(dir.path()) / "missing").string()), -1);

  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  char buf[8];
  ASSERT_EQ(::read(fa, buf, 4), 4);
  ASSERT_EQ(::read(fb, buf, 7), 7);
  EXPECT_EQ(ReadOffset(a), 4);
  EXPECT_EQ(ReadOffset(b), 7);
  // The rename keeps the inode, so the new name still matches fa; the old name no longer exists,
  // stat fails and the result is -1.
  fs::rename(a, a + ".1");
  EXPECT_EQ(ReadOffset(a + ".1"), 4);
  EXPECT_EQ(ReadOffset(a), -1);
  ::close(fa);
  ::close(fb);
}

// Run only by the test below, in a program of its own.
TEST(FreshRun, DISABLED_ABodyThatFails) {
  // The body fails, so the fresh run exits with 1; being disabled, this test is skipped unless
  // started explicitly.
  ExpectPassesInFreshRun([] { ADD_FAILURE() << "in the fresh run"; });
}

// The body runs in another process: its failures must still fail the test.
TEST(FreshRun, TheBodysFailuresFailTheTest) {
  ExpectPassesInFreshRun([] { EXPECT_EQ(1 + 1, 2); });
  // /proc/self/exe gives the program's own path, so it can start itself again with only the
  // disabled test selected.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string run = "'" + self +
                          "' --gtest_also_run_disabled_tests"
                          " --gtest_filter=FreshRun.DISABLED_ABodyThatFails > /dev/null 2>&1";
  const int status = std::system(run.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // An exit status of 1 shows that the failure inside the fresh run reached the outer test's
  // result.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace agenttest
