// The block-device store and its collector, with readings taken from a
// fixture /proc/diskstats at times set by a hand-moved clock.
#include "agent/funcs/iostats_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent/config/config.h"
#include "agent/funcs/disk_stats.h"
#include "agent/funcs/host_metrics.h"
#include "agent/toolkits/sys/proc/release.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

struct Dev {
  std::string name;
  uint64_t reads = 1, readMerged = 0, readSectors = 0, msecRead = 0;
  uint64_t writes = 0, writeMerged = 0, writeSectors = 0, msecWrite = 0;
  uint64_t msecTotal = 0;
};

// Rows of 20 fields, as kernels from 5.5 on write them.
std::string diskstats(const std::vector<Dev>& devs) {
  std::string s;
  int minor = 0;
  for (const auto& d : devs) {
    s += common::Sprintf("   8 %d %s %d %d %d %d %d %d %d %d 0 %d 0 0 0 0 0 0 0\n", minor++, d.name,
                         d.reads, d.readMerged, d.readSectors, d.msecRead, d.writes, d.writeMerged,
                         d.writeSectors, d.msecWrite, d.msecTotal);
  }
  return s;
}

std::vector<std::string> names(const DiskStatsMap& m) {
  std::vector<std::string> out;
  for (auto& [name, pair] : m) out.push_back(name);
  return out;
}

class IOStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Register({&define::ProIoReadRequests, &define::ProIoWriteRequests, &define::ProIoUtil,
                       &define::ProIoReadBytes, &define::ProIoWriteBytes});
    sys::SetReleaseVersion("5.15.0-91-generic");
    common::SetClockForTest(&clock_);
    setLists({"^sd", "^nvme"}, {});
  }
  void TearDown() override {
    common::SetClockForTest(nullptr);
    sys::SetReleaseVersion("");
  }
  static void setLists(std::vector<std::string> white, std::vector<std::string> black) {
    config::Write([&](config::GlobalConfig& c) {
      c.Collector.DiskStats.DeviceName = {std::move(white), std::move(black)};
    });
  }
  void read(const std::vector<Dev>& devs) {
    host_.Write("/proc/diskstats", diskstats(devs));
    ASSERT_TRUE(store().Update().ok());
  }
  DiskStatsStore& store() { return *store_; }
  // Starts again from an empty store.
  void freshStore() { store_.emplace(); }
  agenttest::HostTree host_;
  fixture::ManualClock clock_;
  std::optional<DiskStatsStore> store_{std::in_place};
};

TEST_F(IOStatsTest, PerSecondFiguresOfTheInterval) {
  read({{.name = "sda", .reads = 10, .readSectors = 0}});
  EXPECT_FALSE(IOStatsMetrics(store()).has_value());

  clock_.Advance(1200ms);
  read({{.name = "sda",
         .reads = 18,
         .readMerged = 3,
         .readSectors = 2000,
         .msecRead = 30,
         .writes = 2,
         .writeMerged = 1,
         .writeSectors = 100,
         .msecWrite = 10,
         .msecTotal = 1300}});
  auto list = IOStatsMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(fixture::Values(*list, "device=sda"),
              ElementsAre(Pair("sys.host.disk.io.read.bytes", 2000 * 512),
                          Pair("sys.host.disk.io.write.bytes", 100 * 512),
                          Pair("sys.host.disk.io.read.requests", 8),
                          Pair("sys.host.disk.io.write.requests", 2),
                          Pair("sys.host.disk.io.await", 4),  // 40 ms over 10 requests
                          Pair("sys.host.disk.io.rrqm.requests", 3),
                          Pair("sys.host.disk.io.wrqm.requests", 1),
                          Pair("sys.host.disk.io.util", 100)));  // busier than 1200 ms
  EXPECT_EQ(fixture::Gauge(define::ProIoReadRequests, {"sda"}), 8);
  EXPECT_EQ(fixture::Gauge(define::ProIoReadBytes, {"sda"}), 2000 * 512);
  EXPECT_EQ(fixture::Gauge(define::ProIoUtil, {"sda"}), 100);
}

TEST_F(IOStatsTest, WholeSecondDivisions) {
  read({{.name = "sda", .reads = 10}});
  clock_.Advance(2600ms);
  read({{.name = "sda",
         .reads = 18,
         .readSectors = 2000,
         .msecRead = 30,
         .writes = 2,
         .writeMerged = 3,
         .msecWrite = 10,
         .msecTotal = 1300}});
  auto list = IOStatsMetrics(store());
  ASSERT_TRUE(list.has_value());
  auto v = fixture::Values(*list, "device=sda");
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0].second, 1000 * 512);  // s is 2
  EXPECT_EQ(v[2].second, 4);
  EXPECT_EQ(v[4].second, 2);   // 4 ms per request, once more over 2 s
  EXPECT_EQ(v[6].second, 1);   // 3 / 2 in integers
  EXPECT_EQ(v[7].second, 50);  // 1300 of 2600 ms
  // The request gauges hold the interval's counts, not per second.
  EXPECT_EQ(fixture::Gauge(define::ProIoReadRequests, {"sda"}), 8);
}

TEST_F(IOStatsTest, StepOfTheTimeOfDayLeavesTheRatesAlone) {
  // 2 s pass between the readings while the system clock is stepped: the
  // figures are those of the 2 s, neither lost nor divided by the step.
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    freshStore();
    read({{.name = "sda", .reads = 10}});
    clock_.Advance(2s);
    clock_.StepWall(step);
    read({{.name = "sda", .reads = 18, .readSectors = 2000, .msecTotal = 1000}});
    auto list = IOStatsMetrics(store());
    ASSERT_TRUE(list.has_value());
    auto v = fixture::Values(*list, "device=sda");
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0].second, 1000 * 512);
    EXPECT_EQ(v[2].second, 4);
    EXPECT_EQ(v[7].second, 50);  // 1000 of 2000 ms
  }
}

TEST_F(IOStatsTest, Utilisation) {
  read({{.name = "sda"}});
  clock_.Advance(1000ms);
  read({{.name = "sda", .msecTotal = 500}});
  EXPECT_EQ(fixture::Values(*IOStatsMetrics(store()), "device=sda")[7].second, 50);
  clock_.Advance(1001ms);
  read({{.name = "sda", .msecTotal = 1700}});
  EXPECT_EQ(fixture::Values(*IOStatsMetrics(store()), "device=sda")[7].second, 100);
}

TEST_F(IOStatsTest, DeviceLists) {
  read({{.name = "sda"}, {.name = "sdb"}, {.name = "dm-0"}});
  clock_.Advance(1s);
  read({{.name = "sda"}, {.name = "sdb"}, {.name = "dm-0"}});
  setLists({"^sd", "^dm"}, {"b$"});
  auto list = IOStatsMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(fixture::Values(*list, "device=sda").size(), 8u);
  EXPECT_EQ(fixture::Values(*list, "device=dm-0").size(), 8u);
  EXPECT_THAT(fixture::Values(*list, "device=sdb"), IsEmpty());

  setLists({}, {});
  EXPECT_FALSE(IOStatsMetrics(store()).has_value());
}

TEST_F(IOStatsTest, AddedAndVanishedDevices) {
  read({{.name = "sda", .readSectors = 0}});
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 10}});
  clock_.Advance(1s);
  // A second disk comes: sda keeps the pair it would have had anyway.
  read({{.name = "sda", .readSectors = 30}, {.name = "sdb"}});
  auto stats = store().Copy();
  EXPECT_THAT(names(stats), ElementsAre("sda", "sdb"));
  ASSERT_TRUE(stats["sda"][1].has_value());
  EXPECT_EQ(stats["sda"][0]->ReadSectors, 30u);
  EXPECT_EQ(stats["sda"][1]->ReadSectors, 10u);
  EXPECT_FALSE(stats["sdb"][1].has_value());

  // sdb goes while sdc comes, the count staying the same: sdb leaves at once.
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 40}, {.name = "sdc"}});
  EXPECT_THAT(names(store().Copy()), ElementsAre("sda", "sdc"));
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 50}});
  EXPECT_THAT(names(store().Copy()), ElementsAre("sda"));
  EXPECT_EQ(fixture::Values(*IOStatsMetrics(store()), "device=sda")[0].second, 10 * 512);
}

TEST_F(IOStatsTest, SameSecondKeepsThePair) {
  clock_.Advance(100ms);
  read({{.name = "sda", .readSectors = 0}});
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 10}});
  clock_.Advance(800ms);  // still in the same Unix second
  read({{.name = "sda", .readSectors = 99}});
  auto stats = store().Copy();
  EXPECT_EQ(stats["sda"][0]->ReadSectors, 10u);
  EXPECT_EQ(stats["sda"][1]->ReadSectors, 0u);
  // Reads completed 0: the row never enters the store.
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 99}, {.name = "sdq", .reads = 0}});
  EXPECT_THAT(names(store().Copy()), ElementsAre("sda"));
}

TEST_F(IOStatsTest, FailedReadingKeepsTheStore) {
  read({{.name = "sda"}});
  clock_.Advance(1s);
  read({{.name = "sda", .readSectors = 8}});
  host_.Write("/proc/diskstats", "   8 0 sda 1 0 x 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  LogCapture log;
  EXPECT_FALSE(store().Update().ok());
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[func][UpdateDiskStats] collect disk stats failed: parsing \"x\": "
                          "invalid syntax\n"));
  EXPECT_EQ(store().Copy()["sda"][0]->ReadSectors, 8u);
}

TEST(IODifferences, CountersWrapAtTheirKernelWidth) {
  // The millisecond and in-flight counters are 32-bit in the kernel and wrap
  // at 2^32; requests and sectors are 64-bit and wrap at 2^64.
  constexpr uint64_t k32 = uint64_t{1} << 32;
  sys::DiskStats p, n;
  p.MsecTotal = k32 - 100;
  n.MsecTotal = 400;
  EXPECT_EQ(IOMsecTotal(n, p), 500u);

  p.ReadRequests = 10;
  n.ReadRequests = 15;
  p.WriteRequests = n.WriteRequests = 0;
  p.MsecRead = k32 - 20;
  n.MsecRead = 10;  // 30 ms across the wrap
  p.MsecWrite = k32 - 1;
  n.MsecWrite = 19;  // 20 ms across the wrap
  EXPECT_EQ(IOAwait(n, p), 10u);

  p.ReadSectors = k32 - 10;
  n.ReadSectors = k32 + 10;  // a 64-bit counter passing 2^32 is no wrap
  EXPECT_EQ(IOReadSectors(n, p), 20u);
  p.WriteSectors = UINT64_MAX - 9;
  n.WriteSectors = 5;
  EXPECT_EQ(IOWriteSectors(n, p), 15u);
  p.ReadRequests = UINT64_MAX;
  n.ReadRequests = 1;
  EXPECT_EQ(IOReadRequests(n, p), 2u);
}

}  // namespace
}  // namespace agent::funcs
