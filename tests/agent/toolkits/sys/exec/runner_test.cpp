// The spawn helper, the timed runner and the shell-command reader, with real
// children. The test process makes itself a child subreaper: grandchildren
// orphaned by a time-out kill come back to it (as they would to init on a
// host), so that the test can tell "every process of the group ended" from
// "still running".
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/toolkits/sys/exec/cmd_out.h"
#include "agent/toolkits/sys/exec/cmd_timeout.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/random.h"
#include "quillon/log/log.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::sys {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using agenttest::LogCapture;

struct Proc {
  pid_t pid;
  pid_t ppid;
  char state;
};

// Every process whose process group is `pgid`, from /proc.
std::vector<Proc> groupMembers(pid_t pgid) {
  std::vector<Proc> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails
    // (ESRCH): it is no member any more.
    std::string stat;
    int fd = ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) continue;
    stat.assign(buf, static_cast<size_t>(n));
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid)
      out.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), state});
  }
  return out;
}

// Waits (generously: the machine may be loaded) until no process of the group
// is left, reaping the group's orphans that were handed to this process.
// Returns what is still there at the deadline.
std::vector<Proc> waitGroupGone(pid_t pgid) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto left = groupMembers(pgid);
    for (const auto& p : left) {
      if (p.pid != pgid && p.ppid == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
    }
    left = groupMembers(pgid);
    if (left.empty() || Clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void SetUp() override {
    common::SetRandIntForTest([](int64_t) { return 7; });
    dir_ = tmp_.path();
  }
  void TearDown() override { common::SetRandIntForTest(nullptr); }
  agenttest::TempDir tmp_{"runner_test"};
  std::filesystem::path dir_;
};

TEST_F(RunnerTest, TimeoutKillsTheWholeGroup) {
  const std::string sh = *LookPath("sh");
  // Each command first leaves the shell's pid (its process group) in a file.
  for (const char* body : {"sleep 10", "sleep 30 | cat", "sleep 30 & sleep 30"}) {
    SCOPED_TRACE(body);
    const std::string pidFile = (dir_ / "pid").string();
    std::filesystem::remove(pidFile);
    const std::string cmd = "echo $$ > " + pidFile + "; " + std::string(body);
    LogCapture log;

    auto start = Clock::now();
    auto out = getCmdOutBytes(cmd);
    auto took = Clock::now() - start;

    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "[sys][getCmdOutBytes] exec cmd timeout, killed.");
    EXPECT_GE(took, std::chrono::milliseconds(2990));
    EXPECT_LT(took, std::chrono::seconds(15));

    std::vector<std::string> warn, error;
    for (const auto& l : log.Entries()) {
      (l.level == quillon::log::kWarn ? warn : error).push_back(l.text);
    }
    EXPECT_THAT(warn, ::testing::ElementsAre("[plugins][CmdRunWithTimeout] timeout, process:" + sh +
                                             " will be killed,jobid:7"));
    EXPECT_THAT(error, ::testing::ElementsAre("[sys][getCmdOutBytes] exec cmd:" + cmd +
                                              " timeout, killed"));

    std::ifstream f(pidFile);
    pid_t pgid = 0;
    ASSERT_TRUE(f >> pgid);
    ASSERT_GT(pgid, 0);
    auto left = waitGroupGone(pgid);
    for (const auto& p : left)
      ADD_FAILURE() << "left in group: pid " << p.pid << " state " << p.state;
  }
}

TEST_F(RunnerTest, ChildIsReapedAfterTimeoutAndLeadsItsGroup) {
  auto child = Child::Start(Command{"sh", {"-c", "sleep 30 & sleep 30"}, true, true});
  ASSERT_TRUE(child->StartError().ok()) << child->StartError().message();
  ASSERT_GT(child->Pid(), 0);
  EXPECT_EQ(::getpgid(child->Pid()), child->Pid());

  RunResult r = CmdRunWithTimeout(child, std::chrono::milliseconds(300), 1);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_TRUE(r.Err.ok()) << r.Err.message();

  auto waited = child->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(waited.has_value()) << "waiting task did not end";
  EXPECT_EQ(waited->message(), "signal: killed");
  // Reaped: the group must not be signalled again.
  EXPECT_EQ(child->KillGroup(SIGKILL).message(), "os: process already finished");
  EXPECT_TRUE(waitGroupGone(child->Pid()).empty());
}

TEST_F(RunnerTest, BothOutputsOfAMegabyteDoNotDeadlock) {
  // Whichever pipe the reader would wait on first, the child fills the other
  // one first in one of the two orders.
  const std::string mb = "head -c 1048576 /dev/zero | tr '\\0' ";
  for (const std::string& script : {mb + "e >&2; " + mb + "o", mb + "o; " + mb + "e >&2"}) {
    SCOPED_TRACE(script);
    auto child = Child::Start(Command{"sh", {"-c", script}, true, true});
    RunResult r = CmdRunWithTimeout(child, std::chrono::seconds(60), 2);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    EXPECT_EQ(child->Stdout(), std::string(1048576, 'o'));
    EXPECT_EQ(child->Stderr(), std::string(1048576, 'e'));
  }
}

TEST_F(RunnerTest, OutputBeyondTheLimitKillsTheChild) {
  // "yes" would write for ever: the limit ends it long before the time limit.
  for (bool toStderr : {false, true}) {
    SCOPED_TRACE(toStderr);
    Command cmd{"sh", {"-c", toStderr ? "yes >&2" : "yes"}, true, true};
    cmd.OutputLimit = 1000;
    auto child = Child::Start(cmd);
    RunResult r = CmdRunWithTimeout(child, std::chrono::seconds(60), 3);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Err.message(), "signal: killed");
    EXPECT_TRUE(child->OutputOverflow());
    EXPECT_EQ((toStderr ? child->Stderr() : child->Stdout()).size(), 1000u);
    EXPECT_TRUE(waitGroupGone(child->Pid()).empty());
  }
  Command fits{"sh", {"-c", "head -c 1000 /dev/zero"}, true, true};
  fits.OutputLimit = 1000;
  auto child = Child::Start(fits);
  EXPECT_TRUE(child->Wait().ok());
  EXPECT_FALSE(child->OutputOverflow());
  EXPECT_EQ(child->Stdout().size(), 1000u);
}

TEST_F(RunnerTest, ChildStartsInACleanSetting) {
  // State of a running agent that must not reach the child: a descriptor
  // without close-on-exec, blocked signals, SIGPIPE ignored.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction oldPipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGQUIT);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto child = Child::Start(Command{
      "sh",
      // grep takes the shell's place (exec keeps the pid and the signal
      // state): read from the shell, the mask could be the one the shell
      // holds around its own forks.
      {"-c",
       "ls /proc/$$/fd; readlink /proc/$$/fd/0; exec grep -E '^Sig(Blk|Ign)' /proc/$$/status"},
      true,
      false});
  RunResult r = CmdRunWithTimeout(child, std::chrono::seconds(30), 3);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaked);

  ASSERT_FALSE(r.TimedOut);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(child->Stdout(),
            "0\n1\n2\n"
            "/dev/null\n"
            "SigBlk:\t0000000000000000\n"
            "SigIgn:\t0000000000000000\n");
}

TEST_F(RunnerTest, StartFailureIsReportedAtOnce) {
  struct Case {
    std::string program;
    std::string err;
  };
  for (const Case& c : {Case{"no-such-program-here",
                             "exec: \"no-such-program-here\": executable "
                             "file not found in $PATH"},
                        Case{"/nonexistent/prog",
                             "fork/exec /nonexistent/prog: no such file or "
                             "directory"}}) {
    SCOPED_TRACE(c.program);
    auto child = Child::Start(Command{c.program, {}, true, true});
    EXPECT_EQ(child->StartError().message(), c.err);
    EXPECT_EQ(child->Pid(), 0);
    auto start = Clock::now();
    RunResult r = CmdRunWithTimeout(child, std::chrono::seconds(30), 4);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Err.message(), c.err);
    EXPECT_FALSE(child->KillGroup(SIGKILL).ok());
  }
}

TEST_F(RunnerTest, CommandOutputAndFailures) {
  struct Case {
    std::string cmd;
    bool ok;
    std::string out;      // when ok
    std::string logLine;  // when failed
  };
  const Case cases[] = {
      {"printf 'a b\\nc\\n'", true, "a b\nc\n", ""},
      {"echo hidden >&2; echo shown", true, "shown\n", ""},
      {"true", true, "", ""},
      // Output before a failure is discarded with it.
      {"echo partial; exit 1", false, "",
       "[sys][getCmdOutBytes] exec cmd:echo partial; exit 1 failed, error:exit status 1"},
      {"kill -TERM $$", false, "",
       "[sys][getCmdOutBytes] exec cmd:kill -TERM $$ failed, error:signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    LogCapture log;
    auto out = getCmdOutBytes(c.cmd);
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, c.out);
      EXPECT_TRUE(log.Entries().empty());
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), "[sys][getCmdOutBytes] exec cmd failed, error.");
      auto lines = log.Entries();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, quillon::log::kError);
      EXPECT_EQ(lines[0].text, c.logLine);
    }
  }
}

TEST_F(RunnerTest, WaitingIsDoneByWhoeverWaits) {
  // Output closed early, the child runs on: the wait is not over with the
  // pipes' end, and the work goes on after a wait that gave up.
  {
    auto child = Child::Start(Command{"sh", {"-c", "echo x; exec >&-; sleep 0.5; exit 3"}, true});
    EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(100)).has_value());
    EXPECT_FALSE(child->Done());
    EXPECT_EQ(child->Wait().message(), "exit status 3");
    EXPECT_EQ(child->Stdout(), "x\n");
  }
  // Done alone, with no wait at all, sees the child end.
  {
    auto child = Child::Start(Command{"sh", {"-c", "echo y"}, true});
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!child->Done() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(child->Done());
    EXPECT_TRUE(child->Wait().ok());
    EXPECT_EQ(child->Stdout(), "y\n");
  }
  // Two waiters: the one that gives up first leaves the rest to the other.
  {
    auto child = Child::Start(Command{"sh", {"-c", "sleep 0.5; echo done"}, true});
    std::optional<common::Error> early = common::Error("not waited");
    std::thread t([&] { early = child->WaitFor(std::chrono::milliseconds(100)); });
    EXPECT_TRUE(child->Wait().ok());
    t.join();
    EXPECT_FALSE(early.has_value());
    EXPECT_EQ(child->Stdout(), "done\n");
  }
  // A child dropped unwaited is still read and reaped: no zombie is left.
  {
    pid_t pid = 0;
    {
      auto child = Child::Start(Command{"sh", {"-c", "sleep 0.2; head -c 200000 /dev/zero"}, true});
      pid = child->Pid();
      ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(waitGroupGone(pid).empty());
  }
}

TEST_F(RunnerTest, ManyRunsAtOnce) {
  // Runs of different tasks are independent: each gets its own output.
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &got] {
      auto out = getCmdOutBytes("echo " + std::to_string(i));
      got[i] = out.ok() ? *out : out.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], std::to_string(i) + "\n");
}

}  // namespace
}  // namespace agent::sys
