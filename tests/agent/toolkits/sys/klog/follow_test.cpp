// The file follower against files changed under it the way log writers and
// rotation tools change them: an endless line, truncation followed by a
// longer rewrite, and rotation faster than the follower's poll.
#include "agent/toolkits/sys/klog/follow.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quillon/log/log.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace agent::sys {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The process's peak resident size in KiB since the last resetPeak.
int64_t peakKiB() { return agenttest::StatusKiB(::getpid(), "VmHWM"); }

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Replaces the whole content in place (same inode), as `>` in a shell does.
void rewrite(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

void append(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class Follow : public ::testing::Test {
 protected:
  // The next line, or "<stopped>" when none came within a generous deadline.
  std::string next(FileFollower& f) {
    std::atomic<bool> stop{false};
    std::thread guard([&] {
      (void)agenttest::WaitUntil([&] { return done_.load(); }, 30s);  // a miss shows as <stopped>
      stop = true;
    });
    std::string line;
    bool got = f.Next(line, &stop);
    done_ = true;
    guard.join();
    done_ = false;
    return got ? line : "<stopped>";
  }

  agenttest::TempDir tmp_{"follow"};
  std::string path_ = (std::filesystem::path(tmp_.path()) / "messages").string();
  std::atomic<bool> done_{false};
};

TEST_F(Follow, AnEndlessLineIsCutAtItsCapAndItsMemoryIsNotKept) {
  constexpr size_t kMiB = 1 << 20;
  constexpr int64_t kSize = 6 + 64 * int64_t{kMiB};
  {
    std::ofstream out(path_, std::ios::binary);
    out << "first\n";
    const std::string piece(kMiB, 'x');
    for (int i = 0; i < 64; ++i) out << piece;
  }
  FileFollower f(path_, 10ms);
  ASSERT_EQ(next(f), "first");
  agenttest::LogCapture logs(quillon::log::kWarn);
  resetPeak();
  const int64_t before = peakKiB();
  // The line has no end yet: the follower reads all of it and waits.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::string line;
    EXPECT_FALSE(f.Next(line, &stop));
  });
  EXPECT_TRUE(agenttest::WaitUntil([&] { return agenttest::ReadOffset(path_) == kSize; }))
      << "read up to " << agenttest::ReadOffset(path_);
  stop = true;
  reader.join();
  const int64_t held = peakKiB() - before;
  EXPECT_LT(held, 16 * 1024) << "KiB of peak resident memory while holding the line";

  // Once the line ends, its first MiB is handed out and the rest counted.
  append(path_, "\nlast\n");
  const std::string cut = next(f);
  EXPECT_EQ(cut.size(), kMiB);
  EXPECT_EQ(cut.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(next(f), "last");
  auto warns = logs.Texts(quillon::log::kWarn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_THAT(warns[0], HasSubstr(path_));
  EXPECT_THAT(warns[0], HasSubstr(std::to_string(63 * kMiB) + " bytes dropped"));
}

TEST_F(Follow, ATruncationRewrittenPastTheOldSizeIsReadAgainFromTheStart) {
  auto content = [](int round) {
    std::string s;
    for (int i = 0; i < 3 + round; ++i)
      s += "round " + std::to_string(round) + " line " + std::to_string(i) + "\n";
    return s;
  };
  std::ofstream(path_) << content(0);
  FileFollower f(path_, 10ms);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 3 + round; ++i)
      ASSERT_EQ(next(f), "round " + std::to_string(round) + " line " + std::to_string(i));
    // Emptied and at once written longer than before, between two polls.
    rewrite(path_, content(round + 1));
  }
}

TEST_F(Follow, RotationFasterThanThePollLosesNoLineAndHandsNoneTwice) {
  constexpr int kLines = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> count{0};
  std::vector<std::string> got;
  // The watcher's own poll; new files must be noticed without waiting for it.
  FileFollower f(path_);
  std::thread reader([&] {
    std::string line;
    while (count < kLines && f.Next(line, &stop)) {
      got.push_back(line);
      ++count;
    }
  });
  // Five lines per file, a rotation every 50 ms: the file is renamed over the
  // previous rotated one and the next line makes a new file of the name.
  for (int i = 0; i < kLines; ++i) {
    append(path_, "line " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(10ms);
    if (i % 5 == 4) std::filesystem::rename(path_, path_ + ".1");
  }
  (void)agenttest::WaitUntil([&] { return count == kLines; }, 30s);  // the lines tell a miss
  stop = true;
  reader.join();
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace agent::sys
