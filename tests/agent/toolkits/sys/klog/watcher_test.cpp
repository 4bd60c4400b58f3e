// The kernel-log watcher on a fixture system log: the follower's reading
// across appends, partial lines, rotation and truncation, and the record
// file across restarts. The watcher runs in a thread of the test and is
// stopped by its flag.
#include "agent/toolkits/sys/klog/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/toolkits/sys/klog/follow.h"
#include "agent/toolkits/sys/klog/match_store.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "common/base/clock.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A syslog line of the kernel at Unix second `t`, in the host's zone.
std::string kernelLine(int64_t t, const std::string& message) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return std::string(buf) + " web01 kernel: [1234.5678] " + message + "\n";
}

std::vector<std::string> storeItems() {
  auto& s = KernelLogCollector();
  std::unique_lock lock(s.Mu);
  return s.Items;
}

void clearStore() {
  auto& s = KernelLogCollector();
  std::unique_lock lock(s.Mu);
  s.Items.clear();
  s.EndPeriod();
}

void setRules(std::vector<std::string> names) {
  tessal3::KernelLogConfResponse rsp;
  for (auto& n : names) {
    auto* r = rsp.add_klogconfs();
    r->set_name(n);
    r->set_shortname(n);
  }
  (void)KlogConfPointer().UpdateKlogConfCache(rsp);  // count not needed
}

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_ = (dir_ / "messages").string();
    record_ = (dir_ / "kernel.record").string();
    clearStore();
    setRules({"disk error", "oom-kill", "(a+)+$", "marker"});
    now_ = common::UnixNow() - 3600;
  }
  void TearDown() override {
    Stop();
    clearStore();
  }
  void Start() {
    stop_ = false;
    thread_ = std::thread([this] { watchKernelLog(log_, record_, &stop_); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Append(const std::string& text, const std::string& path = "") {
    std::ofstream(path.empty() ? log_ : path, std::ios::app) << text;
  }
  // Waits until the store holds `n` entries (generous deadline for a loaded
  // machine), then gives them.
  std::vector<std::string> WaitFor(size_t n) {
    (void)agenttest::WaitUntil([&] { return storeItems().size() >= n; }, std::chrono::seconds(30));
    return storeItems();  // the caller's match tells a miss
  }
  // Waits until the watcher has read the file `path` names up to its end.
  bool WaitReadToEnd(const std::string& path) {
    return agenttest::WaitUntil([&] {
      std::error_code ec;
      auto size = std::filesystem::file_size(path, ec);
      return !ec && agenttest::ReadOffset(path) == static_cast<int64_t>(size);
    });
  }
  std::string Record() {
    std::ifstream f(record_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // A line whose match proves that every line before it was read.
  void Marker(int64_t t) { Append(kernelLine(t, "marker")); }

  agenttest::TempDir tmp_{"klog_watch"};
  std::filesystem::path dir_;
  std::string log_, record_;
  int64_t now_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Watcher, CountsMatchedKernelLinesAsTheyAreAppended) {
  Append(kernelLine(now_, "EXT4 disk error on sda") +
         "Jan 15 10:00:01 web01 sshd[1]: disk error\n" + kernelLine(now_, "usb 1-1: new device"));
  Start();
  EXPECT_THAT(WaitFor(1), ElementsAre("disk error"));
  Append(kernelLine(now_ + 1, "Out of memory: oom-kill process 12"));
  Marker(now_ + 2);
  EXPECT_THAT(WaitFor(3), ElementsAre("disk error", "oom-kill", "marker"));
  Stop();
  EXPECT_EQ(Record(), std::to_string(now_ + 2));
}

TEST_F(Watcher, APartialLastLineIsCountedOnceWhenComplete) {
  Start();
  std::string line = kernelLine(now_, "sdb: disk error");
  const size_t cut = line.size() - 5;  // "...disk e" | "rror\n"
  Append(line.substr(0, cut));
  // Split in two, neither half would match: only the joined line does.
  ASSERT_TRUE(WaitReadToEnd(log_));
  EXPECT_TRUE(storeItems().empty());
  Append(line.substr(cut));
  Marker(now_);
  EXPECT_THAT(WaitFor(2), ElementsAre("disk error", "marker"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(storeItems().size(), 2u);
}

TEST_F(Watcher, RotationAndTruncationLoseNoLineAndCountNoneTwice) {
  // The watcher waits for a missing file.
  agenttest::StderrCapture notes;
  Start();
  ASSERT_TRUE(notes.WaitFor("Waiting for " + log_ + " to appear...\n"));
  Append(kernelLine(now_, "disk error 1"));
  EXPECT_THAT(WaitFor(1), ElementsAre("disk error"));

  // Rotation: the file is renamed, the writer still adds to the old one,
  // then a new file takes the name.
  // While the name is missing, the old file is still read.
  std::filesystem::rename(log_, log_ + ".1");
  Append(kernelLine(now_ + 1, "disk error 2"), log_ + ".1");
  EXPECT_THAT(WaitFor(2), ElementsAre("disk error", "disk error"));
  Append(kernelLine(now_ + 2, "oom-kill 3"));
  Marker(now_ + 3);
  EXPECT_THAT(WaitFor(4), ElementsAre("disk error", "disk error", "oom-kill", "marker"));

  // Truncation: the file is emptied and written again from its start.
  // Noticed while the file is empty.
  std::filesystem::resize_file(log_, 0);
  ASSERT_TRUE(notes.WaitFor("Re-opening truncated file " + log_ + " ...\n"));
  Append(kernelLine(now_ + 4, "oom-kill 5"));
  EXPECT_THAT(WaitFor(5),
              ElementsAre("disk error", "disk error", "oom-kill", "marker", "oom-kill"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(storeItems().size(), 5u);
  Stop();
  EXPECT_EQ(Record(), std::to_string(now_ + 4));
}

TEST_F(Watcher, ARestartSkipsLinesOlderThanTheRecordSecond) {
  std::ofstream(record_) << now_;
  Append(kernelLine(now_ - 10, "old disk error") + kernelLine(now_, "same-second disk error") +
         kernelLine(now_ + 5, "oom-kill later"));
  quillon::log::SetLogLevel("DEBUG");
  agenttest::LogCapture logs;
  Start();
  EXPECT_THAT(WaitFor(2), ElementsAre("disk error", "oom-kill"));
  Stop();
  quillon::log::SetLogLevel("INFO");
  EXPECT_EQ(Record(), std::to_string(now_ + 5));
  auto debug = logs.Texts(quillon::log::kDebug);
  EXPECT_THAT(debug,
              ::testing::Contains("[sys][CollectKernelLog] Ignore this log," +
                                  std::to_string(now_ - 10) + " < " + std::to_string(now_) + "\n"));
  EXPECT_THAT(
      debug, ::testing::Contains(HasSubstr("[sys][CollectKernelLog] match success update alarm,")));
}

TEST_F(Watcher, APathologicalRuleDoesNotStopTheFollowingLines) {
  Append(kernelLine(now_, std::string(30000, 'a') + "b"));
  for (int i = 0; i < 20; ++i) Marker(now_ + 1);
  Start();
  EXPECT_EQ(WaitFor(20).size(), 20u);
}

TEST(FileFollower, HandsOutLinesWithoutTheirLineEnd) {
  agenttest::TempDir tmp("klog_follow");
  std::filesystem::path dir = tmp.path();
  std::string path = (dir / "f").string();
  std::ofstream(path) << "one\n\ntwo\r\nthree";
  FileFollower f(path, std::chrono::milliseconds(10));
  std::string line;
  std::atomic<bool> stop{false};
  ASSERT_TRUE(f.Next(line, &stop));
  EXPECT_EQ(line, "one");
  ASSERT_TRUE(f.Next(line, &stop));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(f.Next(line, &stop));
  EXPECT_EQ(line, "two\r");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  EXPECT_FALSE(f.Next(line, &stop));  // "three" has no line end yet
  stopper.join();
}

TEST(SyslogPath, FollowsTheTestVariable) {
  unsetenv("AGENT_TEST_SYSLOG");
  EXPECT_EQ(SyslogPath(), "/var/log/messages");
  setenv("AGENT_TEST_SYSLOG", "/tmp/fixture/messages", 1);
  EXPECT_EQ(SyslogPath(), "/tmp/fixture/messages");
  unsetenv("AGENT_TEST_SYSLOG");
}

}  // namespace
}  // namespace agent::sys
