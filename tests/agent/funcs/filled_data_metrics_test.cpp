// The buffer-volume collector with real du runs on temporary directories.
#include "agent/funcs/filled_data_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/config/config.h"
#include "agent/funcs/host_metrics.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

namespace fs = std::filesystem;

class FilledDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Register({&define::ProFillDataVolume});
    root_ = tmp_.path();
  }
  // Several tests chdir into the temporary root, which is removed after the test. Returning to /
  // keeps later tests from running in a deleted directory.
  void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }
  static void setDir(const std::string& dir) {
    config::Write([&](config::GlobalConfig& c) { c.Resender.Datadir = dir; });
  }
  // Writes exactly mib whole MiB of data, so du's total lands on an integer.
  static void fill(const fs::path& file, size_t mib) {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < mib; ++i) out << block;
  }
  // Fails the test unless the collector returns exactly one untagged filled-data value, and
  // returns that value.
  static double volume() {
    auto list = FilledDataMetrics();
    EXPECT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].metric(), "sys.host.filled.data.volume");
    EXPECT_EQ((*list)[0].tags(), "");
    return (*list)[0].value();
  }
  agenttest::TempDir tmp_{"filled_data"};
  fs::path root_;
};

TEST_F(FilledDataTest, WholeMiBOfTheDirectory) {
  // The space in the name checks that the path reaches du as one argument.
  fs::path dir = root_ / "x y";
  fs::create_directories(dir / "sub");
  fill(dir / "a", 2);
  fill(dir / "sub" / "b", 1);
  setDir(dir.string());
  LogCapture log;
  // The directory's own total, with its sub-directory.
  EXPECT_EQ(volume(), 3);
  EXPECT_EQ(fixture::Gauge(define::ProFillDataVolume), 3);
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST_F(FilledDataTest, DirectoryNameIsNoShellText) {
  // With the working directory at root_, a relative touch run by a shell would create root_/pwned,
  // which each pass checks for.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // The slash in this name makes create_directories build nested directories. The whole string
  // must still reach du unchanged.
  const std::string absolute = "a;touch " + (root_ / "pwned").string();
  for (std::string name :
       {absolute, std::string("b'$(touch pwned)'"), std::string("c\"`touch pwned`\"")}) {
    SCOPED_TRACE(name);
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    fill(dir / "f", 1);
    setDir(dir.string());
    EXPECT_EQ(volume(), 1);
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
  }
}

TEST_F(FilledDataTest, DirectoryNamedLikeAnOptionIsMeasured) {
  // A relative resend.datadir such as "-b" must reach du as a directory.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  fs::create_directories(root_ / "-b");
  fill(root_ / "-b" / "f", 2);
  // The setting is relative, so it resolves against root_, which the chdir above made the working
  // directory.
  setDir("-b");
  LogCapture log;
  EXPECT_EQ(volume(), 2);
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST_F(FilledDataTest, MissingDirectoryIsZeroWithoutACommand) {
  // Measuring a path that does not exist yields 0 with no error logged.
  setDir((root_ / "none").string());
  LogCapture log;
  EXPECT_EQ(volume(), 0);
  EXPECT_EQ(fixture::Gauge(define::ProFillDataVolume), 0);
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST_F(FilledDataTest, EntriesThatAreNoBufferFilesAreCountedAsTheyAreNotFollowed) {
  // A pipe must not hold du up, and a link must not bring in what it points to.
  fs::path dir = root_ / "resend";
  fs::create_directories(dir / "1700000002");
  fill(dir / "1700000003", 1);
  fill(dir / "1700000002" / "f", 1);
  fill(root_ / "outside", 3);
  ASSERT_EQ(::mkfifo((dir / "1700000000").c_str(), 0600), 0);
  fs::create_symlink(root_ / "outside", dir / "1700000001");
  setDir(dir.string());
  LogCapture log;
  // The 1 MiB file plus the 1 MiB in the sub-directory give 2. The 3 MiB that the link points to
  // are left out.
  EXPECT_EQ(volume(), 2);
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST_F(FilledDataTest, EmptySettingMeasuresNothing) {
  // An empty resend.datadir must not become a du of the working or the root
  // directory: a du that leaves a mark would tell.
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // This du leaves a file named ran and prints 9. Either sign would show that it was run.
  std::ofstream(bin / "du") << "#!/bin/sh\ntouch " << (root_ / "ran").string() << "\necho 9\n";
  // owner_all makes the script executable so the PATH lookup can run it.
  fs::permissions(bin / "du", fs::perms::owner_all);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  setDir("");
  LogCapture log;
  double v = volume();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_TRUE(log.Texts(quillon::log::kError).empty());
}

TEST_F(FilledDataTest, UnreadableSizeIsZeroAndLogged) {
  // A du that fails without output, found first in PATH.
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  // Exits with no output, so the size text the collector reads is empty.
  std::ofstream(bin / "du") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bin / "du", fs::perms::owner_all);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  setDir(root_.string());
  LogCapture log;
  double v = volume();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(fixture::Gauge(define::ProFillDataVolume), 0);
  auto errors = log.Texts(quillon::log::kError);
  ASSERT_EQ(errors.size(), 1u);
  // Empty output fails to parse as a number, is logged once, and is reported as 0.
  EXPECT_EQ(errors[0],
            "[funcs][ProcessMetrics] filled data volume is no number: parsing \"\": invalid "
            "syntax\n");
}

}  // namespace
}  // namespace agent::funcs
