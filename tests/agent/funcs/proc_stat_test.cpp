/*
 * Checks the /proc/stat reader against a checked-in host root: the per-CPU columns and totals, a
 * non-numeric column skipped with a single warning, and the counter lines. It then checks that a
 * CpuStatStore keeps its earlier sample when a later read fails. Each test points the host root at
 * its own tree, and TearDown resets it.
 */
#include "agent/funcs/proc_stat.h"

#include <gtest/gtest.h>

#include "agent/funcs/cpu_stat.h"
#include "common/base/hostpath.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

class ProcStatTest : public ::testing::Test {
 protected:
  // Undoes the host root set inside each test so the next test does not start from this tree.
  void TearDown() override { common::SetHostRootForTest(""); }
};

TEST_F(ProcStatTest, ReadsCpuLinesAndCounters) {
  common::SetHostRootForTest(std::string(AGENT_SOURCE_DIR) +
                             "/tests/agent/funcs/testdata/proc_stat");
  LogCapture log;
  auto ps = CurrentProcStat();
  ASSERT_TRUE(ps.ok()) << ps.error().message();

  ASSERT_EQ(ps->Cpus.size(), 3u);
  const CpuUsage& host = ps->Cpus.at("cpu");
  EXPECT_EQ(host.User, 9546u);
  EXPECT_EQ(host.Nice, 12u);
  EXPECT_EQ(host.System, 6922u);
  EXPECT_EQ(host.Idle, 662898u);
  EXPECT_EQ(host.Iowait, 396u);
  EXPECT_EQ(host.SoftIrq, 356u);
  // Total is the sum of exactly the six columns asserted above: 9546+12+6922+662898+396+356 =
  // 680130.
  EXPECT_EQ(host.Total, 9546u + 12 + 6922 + 662898 + 396 + 356);
  // An eleventh column counts in the total only.
  EXPECT_EQ(ps->Cpus.at("cpu0").Total, 1263u + 5 + 832 + 82827 + 13 + 178 + 7);
  EXPECT_EQ(ps->Cpus.at("cpu0").Guest, 0u);
  // A column that is no number is skipped: neither its field nor the total.
  const CpuUsage& cpu1 = ps->Cpus.at("cpu1");
  EXPECT_EQ(cpu1.Nice, 0u);
  EXPECT_EQ(cpu1.System, 686u);
  EXPECT_EQ(cpu1.Steal, 1u);
  EXPECT_EQ(cpu1.Guest, 2u);
  EXPECT_EQ(cpu1.Total, 758u + 686 + 83520 + 9 + 78 + 1 + 2 + 3);
  auto warn = log.Texts(quillon::log::kWarn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("[funcs][parseCpuFields] ", 0), 0u) << warn[0];

  EXPECT_EQ(ps->Ctxt, 2722513u);
  EXPECT_EQ(ps->Processes, 27190u);
  EXPECT_EQ(ps->ProcsRunning, 3u);
  EXPECT_EQ(ps->ProcsBlocked, 0u);  // not a number
}

TEST_F(ProcStatTest, UnreadableFileIsLoggedAndLeavesTheStore) {
  common::SetHostRootForTest(std::string(AGENT_SOURCE_DIR) +
                             "/tests/agent/funcs/testdata/proc_stat");
  CpuStatStore store;
  // One successful pass must be stored first, so that the failed pass below has a sample it could
  // disturb.
  ASSERT_TRUE(store.Update().ok());
  common::SetHostRootForTest("/nonexistent-root");
  LogCapture log;
  common::Error err = store.Update();
  ASSERT_FALSE(err.ok());
  auto lines = log.Texts(quillon::log::kError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[funcs][CurrentProcStat] read /proc/stat failed: " + err.message() + "\n");

  auto stats = store.Last();
  // After the failure the newest slot still holds the first pass and the second slot stays empty.
  // The failed read neither shifted the window nor cleared it, so the store is still not full.
  ASSERT_TRUE(stats[0].has_value());
  EXPECT_FALSE(stats[1].has_value());
  EXPECT_EQ(stats[0]->Ctxt, 2722513u);
  EXPECT_FALSE(store.Full());
}

}  // namespace
}  // namespace agent::funcs
