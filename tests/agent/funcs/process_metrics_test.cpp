// The watched-process collector, the state and thread counts on a fixture
// /proc tree.
#include "agent/funcs/process_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/funcs/host_metrics.h"
#include "agent/funcs/package_state.h"
#include "agent/funcs/process_cpu.h"
#include "agent/funcs/process_status.h"
#include "common/base/number.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using agenttest::FakeProc;
using agenttest::ProcTree;
using fixture::Values;

// Builds a watch entry. Type 1 is tagged "cmd", type 2 "arg", and any other type gives an empty
// type tag, as the collector tests show.
tessal3::MonitorProcess watched(const std::string& name, int32_t type) {
  tessal3::MonitorProcess mp;
  mp.set_processname(name);
  mp.set_processtype(type);
  return mp;
}

// The watch list is global, so it is emptied after each test to keep it from carrying into the
// next one. Each test also gets a manual clock and a fresh ProcTree as the host root.
class ClockFixture : public ::testing::Test {
 protected:
  void SetUp() override { common::SetClockForTest(&clock_); }
  void TearDown() override {
    SetMonitorProcesses({});
    common::SetClockForTest(nullptr);
  }
  fixture::ManualClock clock_;
  ProcTree proc_;
};

using MatchTest = ClockFixture;

// Type 1 takes the whole base name of the program, or the first word of a single rewritten
// argument ("nginx:" for 104), even after a trailing slash ("bin" for 106). It never takes a
// prefix or the full path. Type 2 matches only among the arguments after the program.
TEST_F(MatchTest, TypesMatchProgramBaseNameOrLaterArguments) {
  proc_.Add({100, {"/usr/bin/sleep", "30"}});
  proc_.Add({101, {"/usr/bin/sleepy"}});
  proc_.Add({102, {"python3", "/opt/app/worker.py", "--queue", "jobs"}});
  proc_.Add({103, {"worker.py"}});
  proc_.Add({104, {"nginx: worker process"}});  // arguments rewritten as one text
  proc_.Add({105, {}});                         // a kernel thread
  proc_.Add({106, {"/usr/local/bin/"}});
  // The process list is read once and shared by every case, so all cases see the same seven
  // fixture processes.
  auto procs = listProcesses();
  ASSERT_TRUE(procs.ok()) << procs.error().message();

  struct Case {
    std::string name;
    int32_t type;
    std::vector<int32_t> want;
  } cases[] = {
      {"sleep", 1, {100}},       {"sleepy", 1, {101}},
      {"slee", 1, {}},  // a prefix of the base name is no match
      {"/usr/bin/sleep", 1, {}}, {"worker", 2, {102, 104}},
      {"worker.py", 1, {103}},   {"worker.py", 2, {102}},  // never a process without arguments
      {"nginx:", 1, {104}},      {"bin", 1, {106}},
      {"sleep", 3, {}},          {"30", 2, {100}},
  };
  for (const auto& c : cases) {
    auto got = getInfoByProcName(watched(c.name, c.type), *procs);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name << " type " << c.type;
  }
}

// Pid 100 alone would match, yet one unreadable command line ends the whole match. The collection
// still returns a value, but an empty one, and logs exactly one error naming the failed open.
TEST_F(MatchTest, UnreadableCommandLineEndsTheMatch) {
  proc_.Add({100, {"sleep", "1"}});
  proc_.Add({101, {"sleep", "2"}});
  // The process is still listed, but its command line cannot be read.
  std::filesystem::remove(proc_.path("/proc/101/cmdline"));
  SetMonitorProcesses({watched("sleep", 1)});
  LogCapture logs;
  auto got = ProcessMetricsSafe();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  auto errors = logs.Texts(quillon::log::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("[funcs][getInfoByProcName] failed: open "), std::string::npos);
}

using CollectorTest = ClockFixture;

TEST_F(CollectorTest, TwoMatchingPidsFirstAndSecondCollection) {
  // The positional fields are pid, cmdline, state, ppid, threads, startTicks, rssPages and fds. So
  // pid 200 started 500 ticks after boot and has 256 resident pages and 4 descriptors.
  proc_.Add({200, {"/usr/sbin/twopid", "-d"}, 'S', 1, 1, 500, 256, 4});
  proc_.Add({201, {"/usr/sbin/twopid"}, 'S', 1, 1, 1000, 512, 2});
  // Only pid 200 gets a CPU share in the process CPU map. Pid 201 has none, which shows a single
  // missing value dropping out.
  addProcessStat(200, 12.5);
  SetMonitorProcesses({watched("twopid", 1)});
  LogCapture logs;

  auto first = ProcessMetricsSafe();
  ASSERT_TRUE(first.has_value());
  // One alive for the watched name, then six values for pid 200 and five for pid 201, which lacks
  // cpu.usage.
  ASSERT_EQ(first->size(), 1u + 6 + 5);
  EXPECT_EQ((*first)[0].metric(), "sys.host.process.alive");
  EXPECT_EQ((*first)[0].tags(), "process=twopid,type=cmd");
  EXPECT_EQ((*first)[0].value(), 1);

  // Etime is the present time minus boot time minus the start time in whole seconds. With 100
  // ticks per second, 500 ticks give now − 1699990000 − 5. Memory usage is resident bytes as a
  // percentage of MemTotal, formatted to one decimal: 256 pages of 4096 bytes are 1 MiB, or
  // 0.0122% of 8 GiB, which becomes 0.0.
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const int64_t now = common::UnixNow();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto v200 = Values(*first, "process=twopid,pid=200,type=cmd");
  const double total = static_cast<double>(ProcTree::kMemTotalKb) * 1024;
  std::vector<std::pair<std::string, double>> want200 = {
      {"sys.host.process.open.file", 4},
      {"sys.host.process.etime",
       static_cast<double>(now - ProcTree::kBootTime - static_cast<int64_t>(500 / ticks))},
      {"sys.host.process.cpu.usage", 12.5},
      {"sys.host.process.memory.usage",
       std::stod(common::FormatFixed(
           static_cast<float>(256 * page) * 100 / static_cast<float>(total), 1))},
      {"sys.host.process.rss", 256 * page},
      {"sys.host.process.alive", 1},
  };
  EXPECT_EQ(v200, want200);
  // No CPU share measured for 201: that value alone is left out.
  auto v201 = Values(*first, "process=twopid,pid=201,type=cmd");
  ASSERT_EQ(v201.size(), 5u);
  // With cpu.usage left out, memory.usage moves up from fourth to third place among pid 201's
  // values.
  EXPECT_EQ(v201[2].first, "sys.host.process.memory.usage");
  bool logged = false;
  for (const auto& l : logs.Texts(quillon::log::kError)) {
    logged |= l.find(
                  "[funcs][ProcessMetricsSafe] collect sys.host.process.cpu.usage failed, "
                  "err: [getProcessStat] GProcessCPUMap no this pid") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  auto second = ProcessMetricsSafe();
  ASSERT_TRUE(second.has_value());
  // On the second collection the leading alive carries a pid tag: 201, the last matching pid of
  // the collection before.
  EXPECT_EQ((*second)[0].tags(), "process=twopid,pid=201,type=cmd");
}

TEST_F(CollectorTest, NewPidsDampTheRecordUntilItRecovers) {
  const auto mp = watched("spawner", 1);
  SetMonitorProcesses({mp});
  // Every call first removes the fixture pids 300 to 320, so the listed pids are exactly the
  // spawner processes that collection sees.
  auto collect = [&](std::vector<int32_t> pids) {
    for (int32_t p = 300; p <= 320; ++p) proc_.Remove(p);
    for (int32_t p : pids) proc_.Add({p, {"spawner"}});
    auto got = ProcessMetricsSafe();
    EXPECT_TRUE(got.has_value());
    return got.value_or(MetricList{});
  };
  auto tagsOf = [](const MetricList& l) {
    std::vector<std::string> t;
    for (const auto& v : l) {
      if (v.metric() == "sys.host.process.alive") t.push_back(v.tags());
    }
    return t;
  };
  const std::string neg = "process=spawner,pid=-1,type=cmd";
  // The pids of the first collection are not new ones.
  collect({300});
  collect({300, 301, 302});
  collect({303, 304, 305});
  // The sixth new pid: the record is damped at the next look.
  auto sixth = collect({306});
  // The collection that finds the sixth new pid is not yet damped. Its leading alive names 305,
  // the last pid before, and 306 is reported under its own tag.
  EXPECT_EQ(tagsOf(sixth), (std::vector<std::string>{"process=spawner,pid=305,type=cmd",
                                                     "process=spawner,pid=306,type=cmd"}));

  auto damped = collect({306, 307});
  // Once damped, every per-pid value is reported under pid=-1. The leading alive uses a tag
  // ordered with pid first, which differs from the others.
  EXPECT_EQ(tagsOf(damped),
            (std::vector<std::string>{"pid=-1,process=spawner,type=cmd", neg, neg}));
  // Every value of the damped list is checked, not only alive. Only the very first value carries
  // the pid-first tag order.
  for (const auto& v : damped) {
    EXPECT_EQ(v.tags(), v.metric() == "sys.host.process.alive" && &v == &damped[0]
                            ? "pid=-1,process=spawner,type=cmd"
                            : neg)
        << v.metric();
  }

  // Only known pids: damped once more at the look, then recovered.
  LogCapture logs;
  // These are the same two pids as before, so no new ones appear. The record is damped once more
  // at this look, then logged as recovered with two stable processes.
  auto recovered = collect({306, 307});
  EXPECT_EQ(tagsOf(recovered),
            (std::vector<std::string>{"pid=-1,process=spawner,type=cmd", neg, neg}));
  bool logged = false;
  for (const auto& l : logs.Texts(quillon::log::kInfo)) {
    logged |= l.find("process recovery from sleep state, Name: spawner, stable proc num 2") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);

  // Not damped any more, but the pid tags stay -1 for 180 s after the latest
  // damping.
  clock_.Advance(std::chrono::seconds(179));
  // At 179 s after the latest damping, every pid tag is still -1.
  EXPECT_EQ(tagsOf(collect({306, 307})), (std::vector<std::string>{neg, neg, neg}));
  clock_.Advance(std::chrono::seconds(1));
  // At 180 s the per-pid tags come back. The leading alive stays at -1, because the last pid of
  // the collection before was -1.
  EXPECT_EQ(tagsOf(collect({306, 307})),
            (std::vector<std::string>{neg, "process=spawner,pid=306,type=cmd",
                                      "process=spawner,pid=307,type=cmd"}));
}

TEST_F(CollectorTest, NoMatchGivesAliveZeroAndStoresNoRecord) {
  proc_.Add({400, {"/bin/other"}});
  // Type 7 is no known type, so its type tag is empty. Neither entry matches, so both report alive
  // 0.
  SetMonitorProcesses({watched("absent", 1), watched("oddtype", 7)});
  auto got = ProcessMetricsSafe();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].tags(), "process=absent,type=cmd");
  EXPECT_EQ((*got)[0].value(), 0);
  EXPECT_EQ((*got)[1].tags(), "process=oddtype,type=");
  EXPECT_EQ((*got)[1].value(), 0);
  // A watched name that matches no process leaves no record behind in ProcessDataMap.
  EXPECT_FALSE(ProcessDataMap().Get("absent").has_value());
}

TEST_F(CollectorTest, OneNameWithTwoTypesSharesOneRecord) {
  // Pid 500 matches twice: by base name "shared" as type 1 and by the argument "shared" as type 2.
  proc_.Add({500, {"/opt/shared", "--role", "shared"}});
  SetMonitorProcesses({watched("shared", 1), watched("shared", 2)});
  auto got = ProcessMetricsSafe();
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> alive;
  for (const auto& v : *got) {
    if (v.metric() == "sys.host.process.alive") alive.push_back(v.tags());
  }
  // The second watched process finds the record of the first, with its type.
  EXPECT_EQ(alive, (std::vector<std::string>{
                       "process=shared,type=cmd", "process=shared,pid=500,type=cmd",
                       "process=shared,pid=500,type=cmd", "process=shared,pid=500,type=cmd"}));
  // Records are keyed by name alone, so the entry keeps the type of the first watched process that
  // created it.
  auto rec = ProcessDataMap().Get("shared");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)->Type, 1);
}

TEST_F(CollectorTest, EmptyWatchListAndUnreadableProc) {
  // The fallback holds one metric, so a size of 0 proves the collection returned a value and that
  // value was empty.
  EXPECT_EQ(ProcessMetricsSafe().value_or(MetricList{{}}).size(), 0u);
  common::SetHostRootForTest("/nonexistent/host/root");
  SetMonitorProcesses({watched("x", 1)});
  // With an unreadable host root, the watched-process collection returns an empty list. The state
  // and thread counts return no value at all.
  auto got = ProcessMetricsSafe();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(ProcessStatus().has_value());
  EXPECT_FALSE(ProcessPercent().has_value());
}

using CountTest = ClockFixture;

TEST_F(CountTest, ThreadsAgainstPidMax) {
  // 100 processes of 5 threads make 500 tasks against a pid_max of 32768. That is 1.5258%, kept to
  // one decimal as 1.5.
  for (int i = 0; i < 100; ++i) proc_.Add({1000 + i, {"w"}, 'S', 1, 5});
  auto got = ProcessPercent();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].metric(), "sys.host.process.count.percent");
  EXPECT_EQ((*got)[0].value(), 1.5);
  EXPECT_EQ((*got)[1].metric(), "sys.host.process.count");
  EXPECT_EQ((*got)[1].value(), 500);

  // A task directory that exists and cannot be listed fails the count; a
  // process gone between the listings is passed over.
  std::filesystem::remove_all(proc_.path("/proc/1000/task"));
  // A dangling symlink leaves the task entry present but impossible to list.
  std::filesystem::create_symlink("/nonexistent", proc_.path("/proc/1000/task"));
  LogCapture logs;
  EXPECT_FALSE(ProcessPercent().has_value());
  EXPECT_EQ(logs.Texts(quillon::log::kError).size(), 2u);
  proc_.Remove(1000);
  // Dropping pid 1000 removes its 5 tasks, leaving 99 × 5 = 495. The two-element fallback keeps
  // index 1 valid if the count fails.
  EXPECT_EQ(ProcessPercent().value_or(MetricList{{}, {}})[1].value(), 495);

  // A pid_max of 0 leaves no percentage to compute, so the whole result is absent.
  proc_.SetPidMax("0\n");
  EXPECT_FALSE(ProcessPercent().has_value());
}

// Children of pid 2 are left out of the counts, but pid 2 itself is counted although it has no
// command line. That makes S = init, kthreadd and 15 = 3, and R = 10 and 11 = 2. T is counted but
// gets no metric of its own.
TEST_F(CountTest, StatesWithoutKernelThreads) {
  proc_.Add({1, {"/sbin/init"}, 'S', 0});
  proc_.Add({2, {}, 'S', 0, 1, 1, 0, 0, "kthreadd"});
  proc_.Add({3, {}, 'R', 2, 1, 1, 0, 0, "kworker/0:0"});  // kernel thread: not counted
  proc_.Add({4, {}, 'I', 2, 1, 1, 0, 0, "rcu_gp"});
  proc_.Add({10, {"a"}, 'R'});
  proc_.Add({11, {"b"}, 'R'});
  proc_.Add({12, {"c"}, 'D'});
  // The name holds ") (", so the state must be read after the last closing parenthesis to come out
  // as Z.
  proc_.Add({13, {"d"}, 'Z', 1, 1, 1, 0, 0, "odd) (name"});
  proc_.Add({14, {"e"}, 'T'});  // counted, not reported
  proc_.Add({15, {"f"}, 'S'});
  auto got = ProcessStatus();
  ASSERT_TRUE(got.has_value());
  std::map<std::string, double> byName;
  for (const auto& v : *got) byName[v.metric()] = v.value();
  EXPECT_EQ(byName, (std::map<std::string, double>{{"sys.host.process.count.status.d", 1},
                                                   {"sys.host.process.count.status.r", 2},
                                                   {"sys.host.process.count.status.s", 3},
                                                   {"sys.host.process.count.status.z", 1}}));
}

// Every line holding the name anywhere is kept, including the grep line and the header, while a
// name found nowhere gives an empty result.
TEST(ProcessBytesTest, LinesHoldingTheNameAnywhere) {
  const std::string ps =
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "root 1 0.0 0.1 1 1 ? Ss 10:00 0:01 /sbin/init\n"
      "app 812 1.0 0.5 1 1 ? Sl 10:00 0:09 java -jar server.jar\n"
      "app 813 0.0 0.0 1 1 ? S 10:00 0:00 grep java";
  EXPECT_EQ(getProcessBytes(ps, "java"),
            (std::vector<std::string>{"app 812 1.0 0.5 1 1 ? Sl 10:00 0:09 java -jar server.jar",
                                      "app 813 0.0 0.0 1 1 ? S 10:00 0:00 grep java"}));
  // The header too, when it holds the name.
  EXPECT_EQ(getProcessBytes(ps, "COMMAND").size(), 1u);
  EXPECT_TRUE(getProcessBytes(ps, "nginx").empty());
}

}  // namespace
}  // namespace agent::funcs
