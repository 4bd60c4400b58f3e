// /proc/meminfo and /proc/loadavg.
#include "agent/toolkits/sys/proc/meminfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/toolkits/sys/proc/loadavg.h"
#include "testing/host_tree.h"

namespace agent::sys {
namespace {

using ::testing::HasSubstr;

// Only the keys asserted below are kept; SwapCached and HugePages_Total are in the input so that
// extra lines are shown to be passed over.
TEST(MemInfo, KeptKeys) {
  agenttest::HostTree host;
  host.Write("/proc/meminfo",
             "MemTotal:        1000 kB\n"
             "MemFree:          100 kB\n"
             "MemAvailable:     800 kB\n"
             "Buffers:           50 kB\n"
             "Cached:           150 kB\n"
             "SwapCached:         9 kB\n"
             "SwapTotal:        400 kB\n"
             "SwapFree:         300 kB\n"
             "HugePages_Total:    0\n");
  auto m = MemInfo();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->MemTotal, 1000u);
  EXPECT_EQ(m->MemFree, 100u);
  EXPECT_EQ(m->MemAvailable, 800u);
  EXPECT_EQ(m->Buffers, 50u);
  EXPECT_EQ(m->Cached, 150u);
  EXPECT_EQ(m->SwapTotal, 400u);
  EXPECT_EQ(m->SwapFree, 300u);
  // SwapUsed is not a line of the file but is derived as SwapTotal minus SwapFree: 400 − 300 =
  // 100.
  EXPECT_EQ(m->SwapUsed, 100u);
}

TEST(MemInfo, OldKernelAndOddLines) {
  agenttest::HostTree host;
  // No MemAvailable; a number that does not parse; a line of two fields; a
  // swap that reads more free than total.
  host.Write("/proc/meminfo",
             "MemTotal:        1000 kB\n"
             "MemFree:          1x0 kB\n"
             "Buffers:           50\n"
             "\n"
             "Cached: 150 kB\n"
             "SwapTotal: 10 kB\n"
             "SwapFree: 20 kB\n");
  auto m = MemInfo();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->MemTotal, 1000u);
  // Without a MemAvailable line the field stays at 0 instead of being estimated from the other
  // keys.
  EXPECT_EQ(m->MemAvailable, 0u);
  // "1x0" does not parse as a number, so only this key reads 0 and the rest of the file is still
  // read.
  EXPECT_EQ(m->MemFree, 0u);
  // "Buffers: 50" has no unit and only two fields, so the line is skipped and the key keeps 0.
  EXPECT_EQ(m->Buffers, 0u);
  EXPECT_EQ(m->Cached, 150u);
  // SwapFree 20 exceeds SwapTotal 10, so SwapUsed is clamped to 0 instead of wrapping around as an
  // unsigned value.
  EXPECT_EQ(m->SwapUsed, 0u);

  host.Remove("/proc/meminfo");
  EXPECT_FALSE(MemInfo().ok());
}

TEST(LoadAvg, Fields) {
  agenttest::HostTree host;
  host.Write("/proc/loadavg", "0.52 1.25 3.00 2/613 12345\n");
  auto l = LoadAvg();
  ASSERT_TRUE(l.ok());
  // Exact comparison holds because each field parses to the same double as the literal written
  // here.
  EXPECT_EQ(l->Avg1min, 0.52);
  EXPECT_EQ(l->Avg5min, 1.25);
  EXPECT_EQ(l->Avg15min, 3.0);

  host.Write("/proc/loadavg", "0.52 x 3.00 2/613 12345\n");
  auto bad = LoadAvg();
  ASSERT_FALSE(bad.ok());
  // A field that does not parse fails the whole read, and the message quotes the offending text
  // word for word.
  EXPECT_EQ(bad.error().message(), "parsing \"x\": invalid syntax");

  // Leading blanks are skipped when splitting fields, so this line has only two fields.
  host.Write("/proc/loadavg", "  0.52 1.25\n");
  auto shortLine = LoadAvg();
  ASSERT_FALSE(shortLine.ok());
  EXPECT_THAT(shortLine.error().message(), HasSubstr("fewer than three fields"));

  host.Remove("/proc/loadavg");
  EXPECT_FALSE(LoadAvg().ok());
}

}  // namespace
}  // namespace agent::sys
