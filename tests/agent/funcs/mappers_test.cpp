/*
 * Tests that BuildMappers turns the periods in the global configuration into a table of fifteen
 * collector rows, which Mappers() then returns. BuildMappers has to run before Mappers() is read.
 * The table is a snapshot: it changes only when BuildMappers runs again and never writes back into
 * the configuration. Every collector in it carries a name under "agent/funcs." and a callable
 * function.
 */
#include "agent/funcs/mappers.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"

namespace agent::funcs {
namespace {

// Writes the transfer period and the six collector periods in one Write call. The collector
// periods go in the order cpu, net, mem, load, diskio, agent.
void setPeriods(int64_t transfer, int64_t cpu, int64_t net, int64_t mem, int64_t load,
                int64_t diskio, int64_t agent) {
  config::Write([&](config::GlobalConfig& c) {
    c.Transfer.Interval = transfer;
    c.Interval = {cpu, net, mem, load, diskio, agent};
  });
}

TEST(MappersTest, PeriodsOfTheFifteenRows) {
  setPeriods(0, -5, 30, 20, 10, 1, 0);
  BuildMappers();
  const auto& rows = Mappers();
  ASSERT_EQ(rows.size(), 15u);
  // Traced from the periods above: rows 1, 3, 4 and 6 carry the positive periods 1, 10, 20 and 30.
  // Every other row shows 60, including row 5, the cpu row, whose period was -5.
  const int64_t want[15] = {60, 1, 60, 10, 20, 60, 30, 60, 60, 60, 60, 60, 60, 60, 60};
  for (int i = 0; i < 15; ++i) EXPECT_EQ(rows[i].Interval, want[i]) << "row " << i;

  // Nothing is written back.
  auto [transfer, cpu] = config::Read([](const config::GlobalConfig& c) {
    return std::pair{c.Transfer.Interval, c.Interval.Cpu};
  });
  EXPECT_EQ(transfer, 0);
  EXPECT_EQ(cpu, -5);

  setPeriods(15, 15, 15, 15, 15, 15, 15);
  BuildMappers();
  for (const auto& row : Mappers()) EXPECT_EQ(row.Interval, 15);
  // A later change of the configuration does not reach the table.
  setPeriods(40, 40, 40, 40, 40, 40, 40);
  EXPECT_EQ(Mappers()[4].Interval, 15);
}

TEST(MappersTest, CollectorsCarryTheirNames) {
  BuildMappers();
  const auto& cpuRow = Mappers()[5].Fs;
  ASSERT_EQ(cpuRow.size(), 1u);
  EXPECT_EQ(cpuRow[0].Name, "agent/funcs.CpuMetrics");
  for (const auto& row : Mappers()) {
    for (const auto& c : row.Fs) {
      EXPECT_EQ(c.Name.rfind("agent/funcs.", 0), 0u) << c.Name;
      EXPECT_TRUE(c.Fn) << c.Name;
    }
  }
}

}  // namespace
}  // namespace agent::funcs
