// The process reader: stat lines, command lines and boot time of a fixture
// /proc tree.
#include "agent/toolkits/sys/proc/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/host_tree.h"

namespace agent::sys {
namespace {

// Fields 3 to 42 of a stat line after "<pid> (<comm>) ".
std::string statTail(const std::string& state, int ppid, int threads, int start, int rss) {
  // In the stat numbering, utime 7 and stime 3 sit at fields 14 and 15, threads at 20, the start
  // time at 22 and the RSS pages at 24. The 9 sits at field 42, which the tests read as Blkio.
  return state + " " + std::to_string(ppid) + " 1 1 0 -1 0 0 0 0 0 7 3 0 0 20 0 " +
         std::to_string(threads) + " 0 " + std::to_string(start) + " 100 " + std::to_string(rss) +
         " 0 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 9 0 0";
}

// The parser splits at the last ')', so the command name may hold blanks and parentheses. Too few
// fields, a missing parenthesis, or a ppid replaced by "x" fail the parse.
TEST(ProcStatLineTest, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    bool ok;
    std::string state;
    int32_t ppid;
    int64_t threads;
  } cases[] = {
      {"12 (bash) " + statTail("S", 1, 1, 5, 10), true, "S", 1, 1},
      // A command name may hold blanks and parentheses.
      {"13 (a) (b c) " + statTail("R", 2, 4, 5, 10), true, "R", 2, 4},
      {"14 (x)) " + statTail("Z", 7, 1, 5, 10), true, "Z", 7, 1},
      {"15 (short) S 1 1 1", false, "", 0, 0},
      {"16 no parenthesis S 1", false, "", 0, 0},
      {"17 (bad) " + statTail("S", 1, 1, 5, 10).replace(2, 1, "x"), false, "", 0, 0},
  };
  for (const auto& c : cases) {
    auto st = ParseProcStat(c.line);
    ASSERT_EQ(st.ok(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(st->State, c.state) << c.line;
    EXPECT_EQ(st->Ppid, c.ppid) << c.line;
    EXPECT_EQ(st->NumThreads, c.threads) << c.line;
    // These values are fixed by statTail, so they are the same in every passing case.
    EXPECT_EQ(st->Utime, 7u);
    EXPECT_EQ(st->Stime, 3u);
    EXPECT_EQ(st->Blkio, 9u);
    EXPECT_EQ(st->StartTime, 5u);
    EXPECT_EQ(st->RssPages, 10);
  }
}

TEST(ProcessReaderTest, CommandLinesTimesAndMemoryOfAFixtureTree) {
  agenttest::HostTree host;
  host.Write("/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  // The command line is 19 bytes with NUL separators. The trailing NUL ends the last argument,
  // while the empty argument between "-x" and "last" is kept.
  host.Write("/proc/42/cmdline", std::string("/bin/prog\0-x\0\0last\0", 19));
  host.Write("/proc/42/stat", "42 (prog) " + statTail("S", 1, 1, 250, 3));
  host.Write("/proc/43/cmdline", "");
  // Only numeric directory names are pids, so "self" is left out.
  host.Write("/proc/self/cmdline", "x");  // not a pid
  auto pids = Pids();
  ASSERT_TRUE(pids.ok());
  // Pids come back in ascending order. 43 counts as a pid although it has only a cmdline file.
  EXPECT_EQ(*pids, (std::vector<int32_t>{42, 43}));

  auto args = CmdlineSlice(42);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (std::vector<std::string>{"/bin/prog", "-x", "", "last"}));
  // An empty cmdline is an empty list, not an error.
  EXPECT_TRUE(CmdlineSlice(43)->empty());
  EXPECT_FALSE(CmdlineSlice(44).ok());
  EXPECT_TRUE(Vanished(44));
  EXPECT_FALSE(Vanished(42));

  const int64_t ticks = ::sysconf(_SC_CLK_TCK);
  auto created = CreateTimeMs(42);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // Worked numbers: btime seconds × 1000, plus the start ticks converted to milliseconds. At 100
  // ticks per second, 250 ticks is 2500 ms.
  EXPECT_EQ(*created, 1700000000 * int64_t{1000} + 250 * 1000 / ticks);
  // RSS is the page count from the stat line, 3, times the system page size.
  EXPECT_EQ(*RssBytes(42), 3u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  // 19 ticks is utime 7 + stime 3 + the 9 at field 42, divided by the clock-tick rate.
  EXPECT_NEAR(*CpuSeconds(42), 19.0 / static_cast<double>(ticks), 1e-9);

  // No btime line: no start time.
  agenttest::HostTree other;
  other.Write("/proc/stat", "cpu 1 2 3\n");
  other.Write("/proc/42/stat", "42 (prog) " + statTail("S", 1, 1, 250, 3));
  // Without a btime line there is no boot time to add the start ticks to, so the call fails.
  EXPECT_FALSE(CreateTimeMs(42).ok());
}

}  // namespace
}  // namespace agent::sys
