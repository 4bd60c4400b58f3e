// The file-system collector over a fixture mount table, with the statistics
// of each mount point given by the test.
#include "agent/funcs/df_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "agent/funcs/host_metrics.h"
#include "agent/toolkits/sys/proc/device_usage.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The white lists admit a mount whose device or whose file-system type matches. pool (btrfs) and
// tmpfs pass on their type, and the /dev/ rows pass on their device.
class DfMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Register({&define::ProDfFree, &define::ProDfUsed, &define::ProDfFreePercent,
                       &define::ProDfUsedPercent, &define::ProInodesFree, &define::ProInodesUsed,
                       &define::ProInodesFreePercent, &define::ProInodesUsedPercent});
    config::Write([](config::GlobalConfig& c) {
      c.Collector.FileSys = {};
      c.Collector.FileSys.MountDevice.WhiteList = {"^/dev/"};
      c.Collector.FileSys.FileSystem.WhiteList = {"^tmpfs$", "^btrfs$"};
    });
    host_.Write("/proc/mounts",
                "/dev/sda1 / ext4 rw,relatime 0 0\n"
                "tmpfs /run tmpfs rw,nosuid 0 0\n"
                "/dev/sdb1 /data xfs ro,relatime 0 0\n"
                "pool /pool btrfs rw 0 0\n"
                "/dev/sdc1 /gone ext4 rw 0 0\n");
    // The collector's statfs goes to this stub for every admitted mount point.
    sys::SetStatfsForTest([this](const std::string& path) -> common::Result<sys::FsStats> {
      // Paths arrive under the fixture host root, so stripping its length leaves the bare mount
      // point to match on.
      std::string mp = path.substr(host_.Root().string().size());
      // For the expected figures, used is (100-40)*4 = 240 and free is 30*4 = 120. Inodes give
      // 10-4 = 6 used and 4 free.
      if (mp == "/") return sys::FsStats{100, 40, 30, 10, 4, 4};
      if (mp == "/run") return sys::FsStats{0, 0, 0, 0, 0, 4096};
      if (mp == "/data") return sys::FsStats{1000, 500, 500, 0, 0, 1024};
      if (mp == "/pool") return sys::FsStats{10, 10, 10, 0, 0, 4096};
      // Only /gone reaches this, and its error is the single error line checked at the end of the
      // test.
      return common::Error("no such file or directory");
    });
  }
  // Clears the stub so no later test's statfs calls a lambda holding this fixture's destroyed
  // host_.
  void TearDown() override { sys::SetStatfsForTest(nullptr); }
  agenttest::HostTree host_;
};

TEST_F(DfMetricsTest, ValuesTagsAndGauges) {
  LogCapture log;
  auto list = DfMetrics();
  ASSERT_TRUE(list.has_value());

  EXPECT_THAT(
      fixture::Values(*list, "device=/dev/sda1,mount=/"),
      ElementsAre(Pair("sys.host.disk.df.used", 240), Pair("sys.host.disk.df.free", 120),
                  Pair("sys.host.disk.df.used.percent", 66.7),
                  Pair("sys.host.disk.df.free.percent", 33.3), Pair("sys.host.disk.fs.ro", 0),
                  Pair("sys.host.disk.inodes.used", 6), Pair("sys.host.disk.inodes.free", 4),
                  Pair("sys.host.disk.inodes.used.percent", 60),
                  Pair("sys.host.disk.inodes.free.percent", 40)));
  // No inode figures: five values and none of the gauges.
  EXPECT_THAT(
      fixture::Values(*list, "device=/dev/sdb1,mount=/data"),
      ElementsAre(Pair("sys.host.disk.df.used", 512000), Pair("sys.host.disk.df.free", 512000),
                  Pair("sys.host.disk.df.used.percent", 50),
                  Pair("sys.host.disk.df.free.percent", 50), Pair("sys.host.disk.fs.ro", 1)));
  // The test expects no gauge series for a mount without inode figures, even though its five
  // values are listed.
  EXPECT_FALSE(fixture::Gauge(define::ProDfUsed, {"/dev/sdb1", "/data"}).has_value());
  // No blocks: nothing at all.
  EXPECT_THAT(fixture::Values(*list, "device=tmpfs,mount=/run"), IsEmpty());
  EXPECT_EQ(fixture::Values(*list, "device=pool,mount=/pool").size(), 5u);
  // The 19 values are 9 for /, 5 for /data and 5 for /pool. /run and /gone add none.
  EXPECT_EQ(list->size(), 9u + 5 + 5);

  EXPECT_EQ(fixture::Gauge(define::ProDfUsed, {"/dev/sda1", "/"}), 240);
  EXPECT_EQ(fixture::Gauge(define::ProDfFree, {"/dev/sda1", "/"}), 120);
  // The listed value is rounded to 66.7, while the gauge keeps the unrounded 240/360.
  EXPECT_DOUBLE_EQ(*fixture::Gauge(define::ProDfUsedPercent, {"/dev/sda1", "/"}), 200.0 / 3);
  EXPECT_EQ(fixture::Gauge(define::ProInodesUsedPercent, {"/dev/sda1", "/"}), 60);

  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[funcs][DfMetrics] collect disk capacity failed: no such file or "
                          "directory /dev/sdc1 /gone\n"));
}

// A lone tmpfs row with zero blocks yields no values, and the collector then reports nothing.
TEST_F(DfMetricsTest, NothingToReport) {
  host_.Write("/proc/mounts", "tmpfs /run tmpfs rw 0 0\n");
  EXPECT_FALSE(DfMetrics().has_value());

  // Without a mount table, the collector fails before any statfs and logs one error.
  host_.Remove("/proc/mounts");
  LogCapture log;
  EXPECT_FALSE(DfMetrics().has_value());
  ASSERT_EQ(log.Texts(quillon::log::kError).size(), 1u);
  EXPECT_THAT(log.Texts(quillon::log::kError)[0],
              ::testing::StartsWith("[funcs][DfMetrics] get disk mount point failed: open "));
}

}  // namespace
}  // namespace agent::funcs
