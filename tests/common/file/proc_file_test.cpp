#include "common/file/proc_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/base/hostpath.h"
#include "common/file/file.h"
#include "testing/temp_dir.h"

namespace common::file {
namespace {

namespace fs = std::filesystem;

// The text itself, as a Result the parser hands back.
common::Result<std::string> copyText(std::string_view text) { return std::string(text); }

// VmRSS of /proc/self/status in KiB; -1 when the line is missing.
int64_t vmRssKib(std::string_view status) {
  size_t at = status.find("VmRSS:");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(std::string(status.substr(at + 6, 32)).c_str(), nullptr, 10);
}

TEST(ProcFileTest, HeldDescriptorOnTheRealProcReadsFreshContent) {
  SetHostRootForTest("");
  ProcFile status("/proc/self/status");
  auto before =
      status.Read([](std::string_view t) { return common::Result<int64_t>(vmRssKib(t)); });
  ASSERT_TRUE(before.ok()) << before.error().message();
  ASSERT_GT(*before, 0);
  EXPECT_TRUE(status.HeldForTest());

  // 64 MiB touched page by page raise the resident size the kernel reports,
  // which the held descriptor must see on its next read from offset 0.
  constexpr size_t kSize = 64 << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  std::memset(block.get(), 1, kSize);
  auto after = status.Read([](std::string_view t) { return common::Result<int64_t>(vmRssKib(t)); });
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_GE(*after - *before, 32 << 10) << "before " << *before << " KiB, after " << *after;
  EXPECT_TRUE(status.HeldForTest());
  EXPECT_EQ(block[kSize - 1], 1);
}

TEST(ProcFileTest, ContentLongerThanOneBufferComesWhole) {
  SetHostRootForTest("");
  // The memory map of a test program runs to many KiB (some twenty lines per
  // mapping); every line must come through unbroken across the buffer's growth.
  ProcFile smaps("/proc/self/smaps");
  for (int pass = 0; pass < 2; ++pass) {
    auto text = smaps.Read(copyText);
    ASSERT_TRUE(text.ok()) << text.error().message();
    ASSERT_GT(text->size(), 16384u);
    ASSERT_EQ(text->back(), '\n');
    std::string_view rest = *text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      // "start-end perms offset dev inode [path]" or "Key:   value"
      std::string_view first = line.substr(0, line.find(' '));
      ASSERT_TRUE(first.find('-') != std::string_view::npos || first.ends_with(':'))
          << "line: " << line;
    }
  }
  EXPECT_TRUE(smaps.HeldForTest());
}

class ProcFileFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    fs::create_directories(root_ + "/proc");
  }
  void TearDown() override { SetHostRootForTest(""); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + "/proc/" + name, std::ios::binary) << text;
  }
  agenttest::TempDir tmp_{"procfiletest"};
  std::string root_;
};

TEST_F(ProcFileFixtureTest, FixtureFilesAreOpenedAfreshOnEveryRead) {
  SetHostRootForTest(root_);
  write("loadavg", "0.10 0.20 0.30 1/100 42\n");
  ProcFile f("/proc/loadavg");
  auto first = f.Read(copyText);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "0.10 0.20 0.30 1/100 42\n");
  EXPECT_FALSE(f.HeldForTest());

  // A fixture replaced by rename is read as the new file.
  write("loadavg.new", "1.00 2.00 3.00 2/200 43\n");
  fs::rename(root_ + "/proc/loadavg.new", root_ + "/proc/loadavg");
  auto second = f.Read(copyText);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(*second, "1.00 2.00 3.00 2/200 43\n");

  // An empty file is an empty text, not an error.
  write("loadavg", "");
  auto empty = f.Read(copyText);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");

  // A removed one is the open error, and the parser is not called.
  fs::remove(root_ + "/proc/loadavg");
  bool called = false;
  common::Error err = f.Read([&](std::string_view) {
    called = true;
    return common::Error();
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "open " + root_ + "/proc/loadavg: No such file or directory");
  EXPECT_FALSE(called);
}

TEST_F(ProcFileFixtureTest, ChangedHostRootLeavesTheHeldDescriptor) {
  SetHostRootForTest("");
  ProcFile f("/proc/loadavg");
  auto real = f.Read(copyText);
  ASSERT_TRUE(real.ok()) << real.error().message();
  EXPECT_TRUE(f.HeldForTest());

  SetHostRootForTest(root_);
  write("loadavg", "9.00 9.00 9.00 1/1 1\n");
  auto fixture = f.Read(copyText);
  ASSERT_TRUE(fixture.ok()) << fixture.error().message();
  EXPECT_EQ(*fixture, "9.00 9.00 9.00 1/1 1\n");
  EXPECT_FALSE(f.HeldForTest());

  SetHostRootForTest("");
  auto back = f.Read(copyText);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_NE(*back, "9.00 9.00 9.00 1/1 1\n");
  EXPECT_TRUE(f.HeldForTest());
}

}  // namespace
}  // namespace common::file
