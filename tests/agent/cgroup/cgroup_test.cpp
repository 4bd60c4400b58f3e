// The self-limits on a temporary cgroup root: every group path is moved under
// a fresh directory, so nothing here writes the machine's own hierarchy, and
// the priority call is replaced so the test process keeps its nice value.
#include "agent/cgroup/cgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/number.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::cgroup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Directory of mount-table fixtures. SetUp uses mounts_v1, whose first cgroup mount puts the root
// at sys/fs/cgroup under root_. NoCgroupMountDoesNothing swaps in mounts_v2, and with that table
// StartCGroup reports that cgroup is not mounted.
const std::string kData = AGENT_SOURCE_DIR "/tests/agent/cgroup/testdata/";

using NoSleepClock = agenttest::FakeClock;

// Reads the whole file into a string. If the file cannot be opened, the stream copy extracts
// nothing and the result is empty, so a missing file shows up as a plain mismatch.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists the ids of this process's live threads from the entry names in /proc/self/task; each name
// is numeric, so the parse result is dereferenced without a check.
std::set<int> taskIds() {
  std::set<int> ids;
  for (auto& e : fs::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<int>(*common::ParseInt64(e.path().filename().string())));
  }
  return ids;
}

class CGroupTest : public ::testing::Test {
 protected:
  // Order matters: ResetForTest clears module state before the root, mount table, priority hook
  // and clock are replaced. The 50 percent, 512 MB limit is what the later tests expect when they
  // set none of their own.
  void SetUp() override {
    root_ = tmp_.path();
    ResetForTest();
    SetCGroupRootForTest(root_.string());
    SetMountTableForTest(kData + "mounts_v1");
    // Records each (thread id, nice) pair under mu_ and reports success, so SetPriority never
    // changes the real nice value of the test process.
    SetPriorityCallForTest([this](int tid, int nice) {
      std::lock_guard lock(mu_);
      priorityCalls_.emplace_back(tid, nice);
      return common::Error();
    });
    common::SetClockForTest(&clock_);
    setLimit(50, 512);
  }
  // Clears each hook and resets the module, so later tests see the real system calls and no
  // temporary root.
  void TearDown() override {
    common::SetClockForTest(nullptr);
    SetPriorityCallForTest(nullptr);
    SetMountTableForTest("");
    SetCGroupRootForTest("");
    SetUnameForTest(nullptr);
    ResetForTest();
  }

  // Writes the limits into the shared configuration that StartCGroup reads. As
  // LimitsForConfiguredValues shows, cpu is a percentage of the 100000 period and mem is counted
  // in units of 1048576 bytes.
  static void setLimit(double cpu, int32_t mem) {
    config::Write([&](config::GlobalConfig& c) {
      c.Limit.Cpu = cpu;
      c.Limit.Memory = mem;
    });
  }
  void setRelease(const std::string& r) {
    // The fake uname returns r and the release decides the switch; SetCGroupSwitch's message on
    // standard error is kept in stderr_ for the test to inspect.
    SetUnameForTest([r]() -> common::Result<std::string> { return r; });
    ::testing::internal::CaptureStderr();
    SetCGroupSwitch();
    stderr_ = ::testing::internal::GetCapturedStderr();
  }
  // StartCGroup with standard output captured.
  std::string start(uint64_t memTotal) {
    ::testing::internal::CaptureStdout();
    // When the process joins the groups, StartCGroup prints "add <pid>" and a newline; in the
    // old-kernel and no-mount tests the captured text is empty.
    StartCGroup(memTotal);
    return ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::pair<int, int>> priorityCalls() {
    // Returns a copy taken under mu_, so callers can iterate it while other threads may still
    // record calls.
    std::lock_guard lock(mu_);
    return priorityCalls_;
  }

  // Both group directories lie under root_, at the path that the mounts_v1 root yields, followed
  // by the agent's group name.
  fs::path cpuDir() const { return root_ / "sys/fs/cgroup/cpu/tessal3_agent"; }
  fs::path memDir() const { return root_ / "sys/fs/cgroup/memory/tessal3_agent"; }

  agenttest::TempDir tmp_{"cgroup_test"};
  fs::path root_;
  // Starts at a fixed second in kReturn mode; requested sleeps add up in Slept(), which
  // LimitsForConfiguredValues checks.
  NoSleepClock clock_{1700000000, NoSleepClock::Mode::kReturn};
  std::string stderr_;
  // mu_ guards priorityCalls_, which the priority hook appends to and priorityCalls() copies.
  std::mutex mu_;
  std::vector<std::pair<int, int>> priorityCalls_;
};

// A 5.10 release turns the switch on and a 2.6.32 release turns it off; in both cases the release
// is kept as the release version and named in the message.
TEST_F(CGroupTest, SwitchFollowsTheKernelRelease) {
  setRelease("5.10.0-28-amd64");
  EXPECT_TRUE(CGroupSwitch());
  EXPECT_EQ(sys::ReleaseVersion(), "5.10.0-28-amd64");
  EXPECT_THAT(stderr_, HasSubstr("[cgroup][SetCGroupSwitch] cgroup is on, release version: "
                                 "5.10.0-28-amd64\n"));

  setRelease("2.6.32-754.el6.x86_64");
  EXPECT_FALSE(CGroupSwitch());
  EXPECT_EQ(sys::ReleaseVersion(), "2.6.32-754.el6.x86_64");
  EXPECT_THAT(stderr_, HasSubstr("cgroup is off, release version: 2.6.32-754.el6.x86_64\n"));
}

// When uname fails, the switch stays on, the release version stays empty and the uname error is
// logged once.
TEST_F(CGroupTest, UnameFailureLeavesTheSwitchOn) {
  agenttest::LogCapture log;
  SetUnameForTest(
      []() -> common::Result<std::string> { return common::Error("operation not permitted"); });
  SetCGroupSwitch();
  EXPECT_TRUE(CGroupSwitch());
  EXPECT_EQ(sys::ReleaseVersion(), "");
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[cgroup][SetCGroupSwitch] Get uname info error: "
                          "operation not permitted\n"));
}

// The mounts_v1 table yields the root and both group paths. After pointing at a table file that
// does not exist, the error still names /proc/self/mounts, followed by the open failure.
TEST_F(CGroupTest, FirstCgroupMountNamesTheRoot) {
  ASSERT_TRUE(findCGroupsMountPoint().ok());
  EXPECT_EQ(CGroupDir(), root_.string() + "/sys/fs/cgroup");
  EXPECT_EQ(CGroupDirCpu(), root_.string() + "/sys/fs/cgroup/cpu/tessal3_agent");
  EXPECT_EQ(CGroupDirMem(), root_.string() + "/sys/fs/cgroup/memory/tessal3_agent");

  agenttest::LogCapture log;
  SetMountTableForTest(root_.string() + "/no-such-mounts");
  common::Error err = findCGroupsMountPoint();
  ASSERT_FALSE(err.ok());
  ASSERT_EQ(log.Texts(quillon::log::kError).size(), 1u);
  EXPECT_THAT(log.Texts(quillon::log::kError)[0],
              HasSubstr("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: open "));
}

TEST_F(CGroupTest, LimitsForConfiguredValues) {
  struct Case {
    double cpu;
    int32_t mem;
    uint64_t memTotal;
    std::string quota, limit;
  };
  // Quota is the whole-number percentage times 1000, so 150.7 gives 150000. Values below one (0.5,
  // -20) give 1000, and 1e300 stops at 9223372036854775000. Memory is MB times 1048576, so 512
  // gives 536870912, and 0, -3 and 1 all give 1048576. A host total of 2147483648 gives 1073741824
  // whatever the configured 512.
  const Case cases[] = {
      {50, 512, 0, "50000", "536870912"},
      {150.7, 512, 16 * 1048576ULL, "150000", "536870912"},
      {0.5, 0, 0, "1000", "1048576"},
      {-20, -3, 0, "1000", "1048576"},
      {1e300, 1, 0, "9223372036854775000", "1048576"},
      {100, 512, 2 * 1073741824ULL, "100000", "1073741824"},
  };
  setRelease("5.10.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quota);
    // Each case starts with no group directories, so every file read below was written by this
    // case's StartCGroup call.
    fs::remove_all(root_ / "sys");
    setLimit(c.cpu, c.mem);
    priorityCalls_.clear();
    std::string out = start(c.memTotal);

    EXPECT_EQ(readFile(cpuDir() / "cpu.cfs_period_us"), "100000");
    EXPECT_EQ(readFile(cpuDir() / "cpu.cfs_quota_us"), c.quota);
    EXPECT_EQ(readFile(memDir() / "memory.limit_in_bytes"), c.limit);
    EXPECT_EQ(readFile(memDir() / "memory.oom_control"), "1\n");
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(readFile(cpuDir() / "cgroup.procs"), pid);
    EXPECT_EQ(readFile(memDir() / "cgroup.procs"), pid);
    EXPECT_EQ(out, "add " + pid + "\n");
    // The quota file is left with mode 0644.
    EXPECT_EQ(fs::status(cpuDir() / "cpu.cfs_quota_us").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    ASSERT_FALSE(priorityCalls().empty());
    // Every priority call made during StartCGroup sets nice to -5.
    for (auto& [tid, nice] : priorityCalls()) EXPECT_EQ(nice, -5);
  }
  // Each StartCGroup call waits two seconds on the fake clock, so the six cases add up to twelve
  // seconds.
  EXPECT_EQ(clock_.Slept(), std::chrono::seconds(2) * std::size(cases));
}

TEST_F(CGroupTest, MemoryLinesNameTheHostsMemory) {
  setRelease("5.10.0");
  agenttest::LogCapture log;
  start(0);
  start(16777216);
  start(2147483648ULL);
  // Three starts give only two memory lines, so a host total of 0 logs none. 16777216 is logged as
  // at or under 1TB, and 2147483648 as above it, where the limit becomes 1GB.
  auto lines = log.Texts(quillon::log::kInfo);
  std::vector<std::string> memoryLines;
  for (auto& l : lines) {
    if (l.find("[cgroup][StartCGroup]") != std::string::npos) memoryLines.push_back(l);
  }
  EXPECT_THAT(memoryLines,
              ElementsAre("[cgroup][StartCGroup] Memory <= 1TB, 16777216, set cgroup limit "
                          "memory as 536870912\n",
                          "[cgroup][StartCGroup] Memory > 1TB, 2147483648, set cgroup limit "
                          "memory as 1GB\n"));
  EXPECT_THAT(lines, ::testing::Contains("[cgroup][SetPriority] succeed to set nice: -5\n"));
}

TEST_F(CGroupTest, OldKernelGetsOnlyAnUnlimitedCpuGroup) {
  // On a kernel judged too old, only the cpu group is made, with period 100000 and quota -1. The
  // process does not join it, no memory group is made, no priority is set and nothing is printed.
  setRelease("2.6.32");
  std::string out = start(16777216);
  EXPECT_EQ(readFile(cpuDir() / "cpu.cfs_period_us"), "100000");
  EXPECT_EQ(readFile(cpuDir() / "cpu.cfs_quota_us"), "-1");
  EXPECT_FALSE(fs::exists(cpuDir() / "cgroup.procs"));
  EXPECT_FALSE(fs::exists(memDir()));
  EXPECT_THAT(priorityCalls(), IsEmpty());
  EXPECT_EQ(out, "");
}

TEST_F(CGroupTest, NoCgroupMountDoesNothing) {
  setRelease("6.1.0");
  // With the mounts_v2 table no cgroup mount is found, so StartCGroup logs one error and returns
  // before creating anything under root_.
  SetMountTableForTest(kData + "mounts_v2");
  agenttest::LogCapture log;
  std::string out = start(16777216);
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[cgroup][StartCGroup] start cgroup failed, cgroup is not mount\n"));
  EXPECT_FALSE(fs::exists(root_ / "sys"));
  EXPECT_THAT(priorityCalls(), IsEmpty());
  EXPECT_EQ(out, "");
}

TEST_F(CGroupTest, FailedCpuJoinSkipsTheMemoryJoin) {
  setRelease("5.10.0");
  fs::create_directories(cpuDir() / "cgroup.procs");  // a directory cannot be written
  agenttest::LogCapture log;
  start(0);
  // The memory limit is still written, so limits are set before joining; the failed cpu join then
  // stops the memory join and leaves exactly one error.
  EXPECT_EQ(readFile(memDir() / "memory.limit_in_bytes"), "536870912");
  EXPECT_FALSE(fs::exists(memDir() / "cgroup.procs"));
  auto errors = log.Texts(quillon::log::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("[cgroup][AddTask] failed to add cpu tasks, open "));
  EXPECT_THAT(errors[0], HasSubstr("is a directory"));
}

TEST_F(CGroupTest, GroupThatCannotBeMadeIsSkipped) {
  setRelease("5.10.0");
  fs::create_directories(root_ / "sys/fs/cgroup");
  // A regular file where the memory hierarchy's directory should be makes mkdir fail. The cpu
  // group is still limited, and the memory join fails after the mkdir error.
  std::ofstream(root_ / "sys/fs/cgroup/memory") << "a file in the way";
  agenttest::LogCapture log;
  start(0);
  EXPECT_EQ(readFile(cpuDir() / "cpu.cfs_quota_us"), "50000");
  auto errors = log.Texts(quillon::log::kError);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors[0], "[cgroup][LimitMem] mkdir " + memDir().string() + " failed,mkdir " +
                           root_.string() + "/sys/fs/cgroup/memory: not a directory");
  EXPECT_THAT(errors[1], HasSubstr("[cgroup][AddTask] failed to add memory tasks,"));
}

TEST_F(CGroupTest, OomControlPathIsNoShellText) {
  // Each name holds a space, a shell separator, or quotes with command substitution. Working in
  // root_ means a command run from the name would leave root_/pwned, which must not appear; the
  // file must receive exactly 1 and a newline.
  for (std::string name : {"x y", "a;touch pwned", "q'uote\"$(touch pwned)"}) {
    SCOPED_TRACE(name);
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    agenttest::LogCapture log;
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    CloseOOMControl((dir / "memory.oom_control").string());
    EXPECT_EQ(readFile(dir / "memory.oom_control"), "1\n");
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
    EXPECT_THAT(log.Texts(quillon::log::kError), IsEmpty());
  }
  ASSERT_EQ(::chdir("/"), 0);
}

TEST_F(CGroupTest, HangingOomWriteIsKilled) {
  // Opening a FIFO for writing blocks until a reader comes, which none does.
  fs::path fifo = root_ / "memory.oom_control";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  agenttest::LogCapture log;
  // The write is bounded by a timeout: the error names the command text and says it was killed,
  // and the command runner logs a timeout warning.
  CloseOOMControl(fifo.string());
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[cgroup][CloseOOMControl] exec cmd:echo 1 > " + fifo.string() +
                          " timeout, killed"));
  EXPECT_THAT(log.Texts(quillon::log::kWarn)[0],
              HasSubstr("[plugins][CmdRunWithTimeout] timeout, process:"));
}

TEST_F(CGroupTest, PriorityReachesEveryThread) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::mutex tidMu;
  std::set<int> started;
  // Three extra threads record their kernel thread ids and idle until stop; the loop below waits
  // until all three have started, so SetPriority runs while they are alive.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      {
        std::lock_guard lock(tidMu);
        started.insert(static_cast<int>(::syscall(SYS_gettid)));
      }
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (true) {
    std::lock_guard lock(tidMu);
    if (started.size() == 3) break;
  }
  SetPriority(::getpid(), -5);
  std::set<int> called;
  for (auto& [tid, nice] : priorityCalls()) called.insert(tid);
  // The task list is read before the threads stop, so every id the hook received must belong to a
  // thread that existed then; the main thread's id equals the pid.
  std::set<int> now = taskIds();
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(called.count(::getpid()));
  for (int tid : started) EXPECT_TRUE(called.count(tid)) << tid;
  for (int tid : called) EXPECT_TRUE(now.count(tid)) << tid;
}

TEST_F(CGroupTest, PriorityFailureIsLogged) {
  // When the priority call fails, its error text is logged and no success line appears at info
  // level.
  SetPriorityCallForTest([](int, int) { return common::Error("permission denied"); });
  agenttest::LogCapture log;
  SetPriority(::getpid(), -5);
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[cgroup][SetPriority] set nice error:permission denied\n"));
  EXPECT_THAT(log.Texts(quillon::log::kInfo), IsEmpty());
}

}  // namespace
}  // namespace agent::cgroup
