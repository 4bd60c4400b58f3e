// The shell probes against fixture outputs: the probe runner is replaced by a
// table of command texts and what each gives, so the tests see the exact
// commands the probes build and how they read every kind of output.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/define/gauges.h"
#include "agent/funcs/host_metrics.h"
#include "agent/funcs/package_state.h"
#include "agent/funcs/port_metrics.h"
#include "agent/funcs/socket_stat_metrics.h"
#include "agent/funcs/top_metrics.h"
#include "agent/toolkits/sys/exec/probe_run.h"
#include "agent/toolkits/sys/exec/socket_stat.h"
#include "agent/toolkits/sys/exec/top.h"
#include "quillon/log/log.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using fixture::Gauge;
using fixture::Values;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The error level that the log captures filter on.
constexpr int kError = quillon::log::kError;

// Answers commands from a table; a command not in it fails as the shell
// would fail to find it. Every command asked for is recorded.
class FixtureRunner {
 public:
  // Installs a runner that records each command and its time limit under the lock. It answers from
  // the table, and a command missing from the table gives an "exit status 127" error with no
  // output, not killed.
  FixtureRunner() {
    sys::SetProbeRunnerForTest([this](const std::string& cmd, std::chrono::nanoseconds limit) {
      std::lock_guard lock(mu_);
      asked_.push_back(cmd);
      limits_[cmd] = limit;
      auto it = table_.find(cmd);
      if (it == table_.end()) return sys::ProbeRun{"", common::Error("exit status 127"), false};
      return it->second;
    });
  }
  // Passing nullptr puts the normal probe runner back.
  ~FixtureRunner() { sys::SetProbeRunnerForTest(nullptr); }

  // The third field, false, marks a run that was not killed.
  void Out(const std::string& cmd, std::string out) { table_[cmd] = {std::move(out), {}, false}; }
  void Fail(const std::string& cmd, std::string err) {
    table_[cmd] = {"", common::Error(std::move(err)), false};
  }
  void Set(const std::string& cmd, sys::ProbeRun r) { table_[cmd] = std::move(r); }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::chrono::nanoseconds Limit(const std::string& cmd) {
    std::lock_guard lock(mu_);
    return limits_[cmd];
  }

 private:
  // Guards asked_ and limits_, which the runner writes during the probes.
  std::mutex mu_;
  std::map<std::string, sys::ProbeRun> table_;
  std::vector<std::string> asked_;
  // Holds the limit of each command's last call. Asking Limit for a command never run gives zero
  // through operator[].
  std::map<std::string, std::chrono::nanoseconds> limits_;
};

// ---- TCP states ----

TEST(SocketStatSummary, ReadsTheThreeStatesFromEveryKindOfLine) {
  struct Case {
    const char* name;
    std::string out;
    double est, tw, cw;
  };
  // Only a line whose first field is one of the three states and whose second field parses adds to
  // the count. Other states, bare states and non-numbers are skipped. The map always holds the
  // three keys, at 0 when absent, and a last line without a newline is still read.
  const Case cases[] = {
      {"all three", "ESTAB 12\nTIME-WAIT 3\nCLOSE-WAIT 1\n", 12, 3, 1},
      {"no time-wait", "ESTAB 7\nLISTEN 4\n", 7, 0, 0},
      {"other states only", "LISTEN 4\nSYN-SENT 2\nFIN-WAIT-1 9\n", 0, 0, 0},
      {"a line without count is skipped", "ESTAB\nCLOSE-WAIT 2\n", 0, 0, 2},
      {"a count that is no number", "ESTAB many\nTIME-WAIT 5", 0, 5, 0},
      {"no output", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sys::parseSocketStat(c.out);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got["ESTAB"], c.est);
    EXPECT_EQ(got["TIME-WAIT"], c.tw);
    EXPECT_EQ(got["CLOSE-WAIT"], c.cw);
  }
}

TEST(SocketStatSummaryMetrics, ReportsTheCountsAndGauges) {
  fixture::Register({&define::ProTcpConnCount});
  FixtureRunner run;
  // LISTEN is ignored and TIME-WAIT is absent, so both the list and the gauge show 0 for it.
  run.Out(sys::kSocketStatCmd, "LISTEN 3\nESTAB 25\nCLOSE-WAIT 2\n");
  auto got = SocketStatSummaryMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Values(*got, ""), ElementsAre(Pair("sys.host.tcp.establish.count", 25),
                                            Pair("sys.host.tcp.timewait.count", 0),
                                            Pair("sys.host.tcp.closewait.count", 2)));
  EXPECT_EQ((*got)[0].metrictype(), "gauge");
  EXPECT_EQ(Gauge(define::ProTcpConnCount, {"ESTAB"}), 25);
  EXPECT_EQ(Gauge(define::ProTcpConnCount, {"TIME-WAIT"}), 0);
  // The socket summary probe runs under a 3 s limit.
  EXPECT_EQ(run.Limit(sys::kSocketStatCmd), std::chrono::seconds(3));
}

TEST(SocketStatSummaryMetrics, AFailedOrKilledCommandReportsNothing) {
  LogCapture logs;
  FixtureRunner run;
  run.Fail(sys::kSocketStatCmd, "exit status 1");
  EXPECT_FALSE(SocketStatSummaryMetrics().has_value());
  // Timed out and the kill failed too: both lines, and still a failure.
  run.Set(sys::kSocketStatCmd, {"ESTAB 1\n", common::Error("no such process"), true});
  EXPECT_FALSE(SocketStatSummaryMetrics().has_value());
  auto errs = logs.Texts(kError);
  const std::string cmd = sys::kSocketStatCmd;
  // Each failed run logs the sys line or lines first, then one funcs line.
  EXPECT_THAT(
      errs,
      ElementsAre("[sys][SocketStatSummary] exec cmd:" + cmd + " failed, error:exit status 1",
                  HasSubstr("[funcs][SocketStatSummaryMetrics] get ss info failed:"),
                  "[sys][SocketStatSummary] exec cmd:" + cmd + " timeout, killed",
                  "[sys][SocketStatSummary] exec cmd:" + cmd + " failed, error:no such process",
                  HasSubstr("[funcs][SocketStatSummaryMetrics] get ss info failed:")));
}

TEST(SocketStatSummaryMetrics, AKilledCommandWithoutErrorIsReadAsItStands) {
  FixtureRunner run;
  // Killed but with no error, so the output "ESTAB 4" is parsed as usual.
  run.Set(sys::kSocketStatCmd, {"ESTAB 4\n", {}, true});
  auto got = SocketStatSummaryMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].value(), 4);
}

// ---- top processes ----

const char* kTopHead =
    "top - 10:00:00 up 1 day,  2:03,  1 user,  load average: 0.00, 0.01, 0.05\n"
    "Tasks: 100 total,   1 running,  99 sleeping,   0 stopped,   0 zombie\n"
    "%Cpu(s):  1.0 us,  0.5 sy,  0.0 ni, 98.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
    "MiB Mem :   7963.6 total,   1000.0 free,   2000.0 used,   4963.6 buff/cache\n"
    "\n"
    "    PID USER      PR  NI    VIRT    RES    SHR S  %CPU  %MEM     TIME+ COMMAND\n";

// The exact command texts the top probe builds from a parsed pid; the table is keyed on them.
std::string fdCmd(int pid) { return "ls -f /proc/" + std::to_string(pid) + "/fd/|wc -l"; }
std::string nameCmd(int pid) {
  return "grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'";
}

TEST(Top, TakesFiveProcessesAfterTheHeaderAndSkipsWhatTheRulesSkip) {
  LogCapture logs;
  FixtureRunner run;
  run.Out(
      sys::kTopCmd,
      std::string(kTopHead) +
          "   1234 root      20   0  123456  12345   1234 S  12.5   1.5   0:01.00 java\n"
          "    999 root      20   0   10000   4000   3000 R   6.2   0.1   0:00.01 top\n"
          "     77 bob       20   0   10000   4000   3000 S   3.0   0.2   0:00.01\n"
          "   4321 root      20   0       0      0      0 I   2.0   0.0   0:00.50 "
          "kworker/u8:2-ev+\n"
          "   4322 root      20   0       0      0      0 I   1.9   0.0   0:00.50 longname-cut+\n"
          "    12a root      20   0       0      0      0 S   1.8   0.0   0:00.50 sneaky\n"
          "    500 carol     20   0   10000   4000   3000 S   1.5   0.3   0:00.01 gone\n"
          "    501 dave      20   0   10000   4000   3000 S   1.0   0.4   0:00.01 bash\n"
          "    502 erin      20   0   10000   4000   3000 S   0.5   0.5   0:00.01 sixth\n");
  run.Out(fdCmd(1234), "5\n");
  run.Out(fdCmd(4321), "3\n");
  run.Out(fdCmd(4322), "4\n");
  run.Fail(fdCmd(500), "exit status 2");  // the process ended meanwhile
  run.Out(fdCmd(501), " 9 \n");
  run.Out(nameCmd(4321), "kworker/u8:2-events_unbound\n");
  run.Fail(nameCmd(4322), "exit status 1");

  // Traced: java counts. top's own line is skipped, and so are the line with no command and pid
  // "12a". Both names ending in "+" are looked up, and the 4322 lookup fails. Pid 500 counts
  // toward five but is dropped when its descriptor count fails. " 9 " for 501 is read as 9. That
  // makes five counted and four listed.
  auto got = sys::Top();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4u);
  const auto& v = *got;
  EXPECT_EQ(v[0].Pid, 1234u);
  EXPECT_EQ(v[0].User, "root");
  EXPECT_EQ(v[0].Process, "java");
  EXPECT_EQ(v[0].Cpu, 12.5);
  EXPECT_EQ(v[0].Mem, 1.5);
  EXPECT_EQ(v[0].File, 5);
  EXPECT_EQ(v[1].Process, "kworker/u8:2-events_unbound");
  EXPECT_EQ(v[1].File, 3);
  EXPECT_EQ(v[2].Process, "longname-cut+");  // the lookup failed: top's name stays
  EXPECT_EQ(v[3].Pid, 501u);
  EXPECT_EQ(v[3].File, 9);

  // top itself, the short line and the pid that is no number do not count
  // towards the five; the process whose descriptors could not be counted
  // does, so "sixth" is never looked at. No text but a parsed pid reached a
  // command.
  EXPECT_THAT(run.Asked(), ElementsAre(sys::kTopCmd, fdCmd(1234), fdCmd(4321), nameCmd(4321),
                                       fdCmd(4322), nameCmd(4322), fdCmd(500), fdCmd(501)));
  // Both the top command and every per-process lookup run under a 5 s limit.
  EXPECT_EQ(run.Limit(sys::kTopCmd), std::chrono::seconds(5));
  EXPECT_EQ(run.Limit(fdCmd(1234)), std::chrono::seconds(5));
  EXPECT_EQ(run.Limit(nameCmd(4321)), std::chrono::seconds(5));
  EXPECT_THAT(logs.Texts(kError),
              ElementsAre(HasSubstr("[sys][postProcessName] exec cmd:" + nameCmd(4322) + " failed"),
                          HasSubstr("[sys][top]"),
                          "[sys][Top] exec cmd:" + fdCmd(500) + " failed, error:exit status 2"));
}

TEST(Top, ANumberThatDoesNotReadSkipsOnlyThatProcess) {
  LogCapture logs;
  FixtureRunner run;
  // Pid 10's cpu "n/a" and pid 11's descriptor output fail to parse. Each is logged with the text
  // in quotes and drops only its own process, so only "c" remains.
  run.Out(sys::kTopCmd, std::string(kTopHead) +
                            "     10 root      20   0   1   1   1 S  n/a   0.1   0:00.01 a\n"
                            "     11 root      20   0   1   1   1 S  1.0   0.1   0:00.01 b\n"
                            "     12 root      20   0   1   1   1 S  1.0   0.1   0:00.01 c\n");
  run.Out(fdCmd(10), "4\n");
  run.Out(fdCmd(11), "ls: cannot access\n");
  run.Out(fdCmd(12), "6\n");
  auto got = sys::Top();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Process, "c");
  auto errs = logs.Texts(kError);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_THAT(errs[0], HasSubstr("[sys][top]"));
  EXPECT_THAT(errs[0], HasSubstr("\"n/a\""));
  EXPECT_THAT(errs[1], HasSubstr("\"ls: cannot access\""));
}

TEST(Top, OutputWithoutHeaderGivesNoProcessAndAFailureGivesNoList) {
  FixtureRunner run;
  // Without the PID header line no row is read. The list is empty and no per-process command is
  // run.
  run.Out(sys::kTopCmd, "   1 root 20 0 1 1 1 S 1.0 0.1 0:00.01 init\n");
  auto none = sys::Top();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_THAT(run.Asked(), ElementsAre(sys::kTopCmd));

  LogCapture logs;
  // A failing top command gives no list and logs both a sys line and a funcs line.
  run.Fail(sys::kTopCmd, "exit status 1");
  EXPECT_FALSE(Top().has_value());
  EXPECT_THAT(logs.Texts(kError),
              ElementsAre(HasSubstr("[sys][Top] exec cmd:top -bn1|head -20 failed"),
                          HasSubstr("[funcs][Top] get top5 info failed:")));
}

TEST(Top, ACutNameKeepsTopsNameWhenTheLookupIsEmptyOrTimedOut) {
  FixtureRunner run;
  // Each case below asks the lookup once: a blank answer keeps "abc+", and so does a killed run
  // even without an error. A full answer replaces the name.
  run.Out(nameCmd(7), "\n");
  EXPECT_EQ(sys::postProcessName(7, "abc+"), "abc+");
  run.Set(nameCmd(7), {"partial\n", {}, true});
  EXPECT_EQ(sys::postProcessName(7, "abc+"), "abc+");
  run.Out(nameCmd(7), "abcdefghijklmnop\n");
  EXPECT_EQ(sys::postProcessName(7, "abc+"), "abcdefghijklmnop");
  // A name without "+" is not looked up.
  EXPECT_EQ(sys::postProcessName(7, "abc"), "abc");
  // Three lookups for the three names ending in "+"; the plain name asked for none.
  EXPECT_EQ(run.Asked().size(), 3u);
}

TEST(TopCollector, ReportsThreeValuesPerProcessWithTheirTagsAndGauges) {
  fixture::Register(
      {&define::ProTopProcessCpu, &define::ProTopProcessMem, &define::ProTopProcessOpenFile});
  FixtureRunner run;
  run.Out(sys::kTopCmd,
          std::string(kTopHead) +
              "   1234 root      20   0  123456  12345   1234 S  12.5   1.5   0:01.00 java\n"
              "     42 bob       20   0  123456  12345   1234 S   0.25  2.0   0:01.00 sshd\n");
  run.Out(fdCmd(1234), "5\n");
  run.Out(fdCmd(42), "12\n");
  auto got = Top();
  ASSERT_TRUE(got.has_value());
  // Three values per process for two processes. Tags run pid, process, user, and 0.25 is listed as
  // 0.2.
  EXPECT_EQ(got->size(), 6u);
  EXPECT_THAT(Values(*got, "pid=1234,process=java,user=root"),
              ElementsAre(Pair("sys.host.topprocess.cpu.usage", 12.5),
                          Pair("sys.host.topprocess.memory.usage", 1.5),
                          Pair("sys.host.topprocess.open.file", 5)));
  EXPECT_THAT(Values(*got, "pid=42,process=sshd,user=bob"),
              ElementsAre(Pair("sys.host.topprocess.cpu.usage", 0.2),
                          Pair("sys.host.topprocess.memory.usage", 2),
                          Pair("sys.host.topprocess.open.file", 12)));
  // The gauges keep the unrounded value.
  EXPECT_EQ(Gauge(define::ProTopProcessCpu, {"sshd", "42"}), 0.25);
  // Gauge labels run process name then pid.
  EXPECT_EQ(Gauge(define::ProTopProcessOpenFile, {"java", "1234"}), 5);
}

// ---- ports ----

std::string portCmd(uint32_t port) {
  // Counts the ss lines whose second-to-last field ends in ":" and the port.
  return "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(port) + "$/'|wc -l";
}

TEST(PortMetrics, OneValuePerPortFromTheSocketCount) {
  fixture::Register({&define::ProPortAlive});
  FixtureRunner run;
  run.Out(portCmd(80), "2\n");
  run.Out(portCmd(443), "0\n");
  run.Out(portCmd(8080), "no number\n");
  // The port set is shared state, so it is emptied again after each collection.
  SetPorts({80, 443, 8080});
  auto got = PortMetrics();
  SetPorts({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  // The list value is 1 when the count is above 0. The gauge keeps the raw count, 2. Output that
  // is no number gives 0.
  EXPECT_THAT(Values(*got, "port=80"), ElementsAre(Pair("sys.host.port.alive", 1)));
  EXPECT_THAT(Values(*got, "port=443"), ElementsAre(Pair("sys.host.port.alive", 0)));
  EXPECT_THAT(Values(*got, "port=8080"), ElementsAre(Pair("sys.host.port.alive", 0)));
  EXPECT_EQ(Gauge(define::ProPortAlive, {"80"}), 2);
  EXPECT_EQ(Gauge(define::ProPortAlive, {"443"}), 0);
  EXPECT_EQ(run.Limit(portCmd(80)), std::chrono::seconds(5));
}

TEST(PortMetrics, AFailingCommandEndsTheCollection) {
  LogCapture logs;
  FixtureRunner run;
  run.Out(portCmd(22), "1\n");
  run.Fail(portCmd(23), "exit status 1");
  run.Out(portCmd(24), "1\n");
  SetPorts({22, 23, 24});
  auto got = PortMetrics();
  SetPorts({});
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].tags(), "port=22");
  // The failing port 23 ends the loop: 24 is never asked for, yet a list holding 22 alone is still
  // returned.
  EXPECT_THAT(run.Asked(), ElementsAre(portCmd(22), portCmd(23)));
  EXPECT_THAT(logs.Texts(kError), ElementsAre("[sys][PortMetrics] exec cmd:" + portCmd(23) +
                                              " failed, error:exit status 1"));
}

TEST(PortMetrics, NoPortsGiveAnEmptyList) {
  FixtureRunner run;
  SetPorts({});
  auto got = PortMetrics();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  // No ports means no commands run, and an empty but present list.
  EXPECT_TRUE(run.Asked().empty());
}

// A TCP socket listening on a free loopback port, closed with the object.
class Listener {
 public:
  // Binds port 0 on loopback so that the kernel picks a free port, then reads it back with
  // getsockname. When listen is false the socket is only bound.
  explicit Listener(bool listen = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // checked through port()
    if (listen) (void)::listen(fd_, 1);                            // checked by the test itself
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint32_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

// No FixtureRunner is installed here, so the real ss command runs against this host's sockets.
TEST(PortMetrics, OnThisHostAListeningPortIsAliveAndAClosedOneIsNot) {
  Listener open;
  uint32_t closed = 0;
  {
    Listener gone(false);  // a port that was free a moment ago and is again
    closed = gone.port();
  }
  // A port of 0 means the bind or getsockname did not give one.
  ASSERT_NE(open.port(), 0u);
  ASSERT_NE(closed, 0u);
  SetPorts({open.port(), closed});
  auto got = PortMetrics();
  SetPorts({});
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(Values(*got, "port=" + std::to_string(open.port())),
              ElementsAre(Pair("sys.host.port.alive", 1)));
  EXPECT_THAT(Values(*got, "port=" + std::to_string(closed)),
              ElementsAre(Pair("sys.host.port.alive", 0)));
}

}  // namespace
}  // namespace agent::funcs
