// /proc/diskstats by kernel release, and the release parsing behind it.
#include "agent/toolkits/sys/proc/diskstats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/toolkits/sys/proc/kernel_version.h"
#include "agent/toolkits/sys/proc/release.h"
#include "common/base/clock.h"
#include "testing/fake_clock.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 14, 18 and 20 fields per row, and a row of a device that never read.
const std::string k14 =
    "   8       0 sda 100 2 3000 40 50 6 700 80 0 90 120\n"
    "   8       1 sda1 10 0 300 4 5 0 70 8 0 9 12\n"
    "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n";
// 18 fields per row, the 14 of k14 and four more, with loop0 again never having read.
const std::string k18 =
    "   8       0 sda 100 2 3000 40 50 6 700 80 0 90 120 1 2 3 4\n"
    "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
// 20 fields per row, and both rows have reads, so both are kept.
const std::string k20 =
    " 259       0 nvme0n1 100 2 3000 40 50 6 700 80 0 90 120 1 2 3 4 5 6\n"
    " 259       1 nvme0n1p1 7 0 30 1 0 0 0 0 0 1 1 0 0 0 0 0 0\n";

class DiskStatsTest : public ::testing::Test {
 protected:
  // The release is process-wide state that ListDiskStats reads, and it is cleared so no test
  // passes its release on to the next.
  void TearDown() override { sys::SetReleaseVersion(""); }
  std::vector<std::string> devices(const std::vector<DiskStats>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.Device);
    return out;
  }
  agenttest::HostTree host_;
};

TEST_F(DiskStatsTest, RowsByRelease) {
  struct Case {
    std::string release, file;
    std::vector<std::string> want;
    size_t errorLines;
  };
  // The release picks how many fields a row must have, and the all-zero loop0 rows never appear in
  // a result. A file whose width does not fit the release still gives ok, but with an empty list
  // and two error lines. An empty release, read before the release is known, does the same.
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", k14, {"sda", "sda1"}, 0},
      {"4.17.1", k14, {"sda", "sda1"}, 0},
      {"4.18.0-305.el8.x86_64", k18, {"sda"}, 0},
      {"5.4.0-150-generic", k18, {"sda"}, 0},
      {"5.5.0", k20, {"nvme0n1", "nvme0n1p1"}, 0},
      {"6.1.0-18-amd64", k20, {"nvme0n1", "nvme0n1p1"}, 0},
      {"4.18.0", k20, {}, 2},
      {"5.10.0", k14, {}, 2},
      {"", k14, {}, 2},  // before the release is known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    sys::SetReleaseVersion(c.release);
    host_.Write("/proc/diskstats", c.file);
    agenttest::LogCapture log;
    auto got = ListDiskStats();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(devices(*got), c.want);
    EXPECT_EQ(log.Texts(quillon::log::kError).size(), c.errorLines);
  }
}

TEST_F(DiskStatsTest, FieldsAndReadingTime) {
  sys::SetReleaseVersion("5.15.0");
  // The fake clock reads 1700000000 seconds plus 123 ms, and every row takes its TS and Mono from
  // this one clock.
  agenttest::FakeClock clock{1700000000, agenttest::FakeClock::Mode::kReturn};
  clock.Advance(std::chrono::milliseconds(123));
  common::SetClockForTest(&clock);
  host_.Write("/proc/diskstats", k20);
  auto got = ListDiskStats();
  common::SetClockForTest(nullptr);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  const DiskStats& d = (*got)[0];
  EXPECT_EQ(d.Major, 0);
  EXPECT_EQ(d.Minor, 0);
  EXPECT_EQ((*got)[1].Minor, 1);
  EXPECT_EQ(d.Device, "nvme0n1");
  EXPECT_EQ(d.ReadRequests, 100u);
  EXPECT_EQ(d.ReadMerged, 2u);
  EXPECT_EQ(d.ReadSectors, 3000u);
  EXPECT_EQ(d.MsecRead, 40u);
  EXPECT_EQ(d.WriteRequests, 50u);
  EXPECT_EQ(d.WriteMerged, 6u);
  EXPECT_EQ(d.WriteSectors, 700u);
  EXPECT_EQ(d.MsecWrite, 80u);
  EXPECT_EQ(d.IosInProgress, 0u);
  EXPECT_EQ(d.MsecTotal, 90u);
  EXPECT_EQ(d.MsecWeightedTotal, 120u);
  EXPECT_EQ(d.TS, clock.Now());
  EXPECT_EQ((*got)[1].TS, clock.Now());
  EXPECT_EQ(d.Mono, clock.Monotonic());
  EXPECT_EQ((*got)[1].Mono, clock.Monotonic());
}

TEST_F(DiskStatsTest, Failures) {
  sys::SetReleaseVersion("3.10.0");
  auto missing = ListDiskStats();
  ASSERT_FALSE(missing.ok());
  // A missing file is an error that names the path under the fixture's host root.
  EXPECT_EQ(missing.error().message(), host_.Root().string() + "/proc/diskstats not exists");

  // The -6 in the write-merged field is not an unsigned number, so the whole read fails with the
  // parse error rather than skipping that row.
  host_.Write("/proc/diskstats",
              "   8 0 sda 100 2 3000 40 50 6 700 80 0 90 120\n"
              "   8 1 sdb 100 2 3000 40 50 -6 700 80 0 90 120\n");
  auto bad = ListDiskStats();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parsing \"-6\": invalid syntax");

  // A non-numeric minor number and a line of one token also make the read fail.
  host_.Write("/proc/diskstats", "   8 x sda 100 2 3000 40 50 6 700 80 0 90 120\nshort\n");
  EXPECT_FALSE(ListDiskStats().ok());
}

TEST(KernelVersion, Parse) {
  agenttest::LogCapture log;
  // The release is split on dots, and the major and minor come from the first two parts. The text
  // after the second dot is not parsed, and two parts as in "6.1" are enough.
  auto v = GeneKernelVersion("3.10.0-1160.el7.x86_64");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Major, 3);
  EXPECT_EQ(v->Minor, 10);
  auto two = GeneKernelVersion("6.1");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->Minor, 1);
  EXPECT_THAT(log.Texts(quillon::log::kError), IsEmpty());

  struct Case {
    std::string release, err;
  };
  // Fewer than two parts fail with "InValid kernel version". A part that is not a number fails
  // with that part quoted.
  const Case cases[] = {
      {"x.1", "parse major version: x.1 failed, err: parsing \"x\": invalid syntax"},
      {"4.y-rc1", "parse minor version: 4.y-rc1 failed, err: parsing \"y-rc1\": invalid syntax"},
      {"5", "InValid kernel version: 5"},
      {"", "InValid kernel version: "},
  };
  for (const auto& c : cases) {
    auto got = GeneKernelVersion(c.release);
    ASSERT_FALSE(got.ok()) << c.release;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // Only the split failures are logged.
  EXPECT_THAT(log.Texts(quillon::log::kError),
              ElementsAre("[sys][CheckKernelRelease] InValid kernel version: 5, Parse failed "
                          "when split\n",
                          "[sys][CheckKernelRelease] InValid kernel version: , Parse failed "
                          "when split\n"));
}

TEST(KernelVersion, Compare) {
  struct Case {
    int64_t major, minor, size;
    bool want;
  };
  // Compare gives true only when the row width fits the release: 14 below 4.18, 18 from 4.18
  // through 5.4, and 20 from 5.5 on. A minor of 30 with major 4 still falls in the 18 range.
  const Case cases[] = {
      {2, 6, 14, true},   {4, 17, 14, true}, {4, 17, 18, false}, {4, 18, 18, true},
      {4, 18, 14, false}, {5, 4, 18, true},  {5, 4, 20, false},  {5, 5, 20, true},
      {5, 5, 18, false},  {6, 0, 20, true},  {3, 10, 20, false}, {4, 30, 18, true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so each check sees only the lines of its own call.
    agenttest::LogCapture log;
    EXPECT_EQ((KernelVersion{c.major, c.minor}.Compare(c.size)), c.want)
        << c.major << "." << c.minor << " " << c.size;
    // A false result also logs one error line with the version and the size.
    if (c.want) {
      EXPECT_THAT(log.Texts(quillon::log::kError), IsEmpty());
    } else {
      EXPECT_THAT(log.Texts(quillon::log::kError),
                  ElementsAre(common::Sprintf("[util][KernelVersion][Compare] compare kernel "
                                              "version got false, version: %d.%d, size: %d",
                                              c.major, c.minor, c.size)));
    }
  }
}

}  // namespace
}  // namespace agent::sys
