// The mount list with its white and black lists, and the capacity arithmetic.
#include "agent/toolkits/sys/proc/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/toolkits/sys/proc/device_usage.h"
#include "testing/host_tree.h"

namespace agent::sys {

// The operator sits in agent::sys so that argument-dependent lookup finds it for ElementsAreArray;
// it compares only device, point and the read-only flag.
bool operator==(const MountPoint& a, const MountPoint& b) {
  return a.Device == b.Device && a.Point == b.Point && a.ReadOnly == b.ReadOnly;
}
// Gives gtest a readable form of a MountPoint for failure messages.
void PrintTo(const MountPoint& m, std::ostream* os) {
  *os << "(" << m.Device << ", " << m.Point << ", " << m.ReadOnly << ")";
}

namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using V = std::vector<std::string>;

// Each case names only the lists it uses through designated initialisers; the other lists stay
// empty.
struct Lists {
  V devWhite{}, devBlack{}, pointWhite{}, pointBlack{}, fsWhite{}, fsBlack{};
};

// The lists are packed in the order device, mount point, file-system type, each as a white and
// black pair.
MountLists mountLists(const Lists& l) {
  return MountLists{{l.devWhite, l.devBlack}, {l.pointWhite, l.pointBlack}, {l.fsWhite, l.fsBlack}};
}

TEST(ListMountPoint, ListsAndDeviceRule) {
  struct Case {
    const char* name;
    Lists lists;
    std::string mounts;
    std::vector<MountPoint> want;
  };
  // Lines whose device starts with /dev/ collapse to one entry per device, keeping the first
  // shortest mount point in the first entry's position. Read-only means the first option is
  // exactly "ro", so "rw,ro" and "rox" read "0". Each black list drops a line even when a white
  // list passes it. A pattern that does not compile, such as "(", only fails itself.
  const Case cases[] = {
      {"one entry per /dev device, the shorter mount point",
       {.devWhite = {"^/dev/"}},
       "/dev/sda1 / ext4 rw,relatime 0 0\n/dev/sda1 /var/lib/docker ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "0"}}},
      {"a later shorter mount point replaces the entry in place, with its own flag",
       {.devWhite = {"^/dev/"}},
       "/dev/sda1 /var/lib/docker ext4 ro,relatime 0 0\n/dev/sdb1 /b ext4 rw 0 0\n"
       "/dev/sda1 /x ext4 rw 0 0\n/dev/sda1 /yy ext4 rw 0 0\n",
       {{"/dev/sda1", "/x", "0"}, {"/dev/sdb1", "/b", "0"}}},
      {"equal length keeps the earlier",
       {.devWhite = {"^/dev/"}},
       "/dev/sda1 /aa ext4 rw 0 0\n/dev/sda1 /bb ext4 ro 0 0\n",
       {{"/dev/sda1", "/aa", "0"}}},
      {"read-only flag, also for a lone ro",
       {.fsWhite = {"ext4"}},
       "/dev/sdb1 /data ext4 ro,relatime 0 0\n/dev/sdc1 /ro ext4 ro 0 0\n"
       "/dev/sdd1 /rw ext4 rw,ro 0 0\n/dev/sde1 /rox ext4 rox 0 0\n",
       {{"/dev/sdb1", "/data", "1"},
        {"/dev/sdc1", "/ro", "1"},
        {"/dev/sdd1", "/rw", "0"},
        {"/dev/sde1", "/rox", "0"}}},
      {"a white-listed device on a black-listed mount point",
       {.devWhite = {"^/dev/"}, .pointBlack = {"^/var/lib/docker"}},
       "/dev/sda1 /var/lib/docker/overlay ext4 rw 0 0\n",
       {}},
      {"three empty white lists let nothing pass", {}, "/dev/sda1 / ext4 rw 0 0\n", {}},
      {"any one white list is enough; each black list drops",
       {.devWhite = {"^/dev/sda"},
        .devBlack = {"loop"},
        .pointWhite = {"^/boot$"},
        .fsWhite = {"^xfs$"},
        .fsBlack = {"^tmpfs$"}},
       "/dev/sda1 / ext4 rw 0 0\n/dev/nvme0n1p1 /boot vfat rw 0 0\n"
       "/dev/mapper/vg-data /data xfs rw 0 0\n/dev/loop0 /snap xfs ro 0 0\n"
       "tmpfs /boot tmpfs rw 0 0\n/dev/sdz9 /other ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "0"},
        {"/dev/nvme0n1p1", "/boot", "0"},
        {"/dev/mapper/vg-data", "/data", "0"}}},
      {"other devices give one entry per line; short lines are skipped",
       {.fsWhite = {"tmpfs"}},
       "tmpfs /run tmpfs rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\ntmpfs /short tmpfs\n\n",
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/dev/shm", "0"}}},
      {"patterns search anywhere; a bad one matches nothing",
       {.devWhite = {"(", "sd"}},
       "/dev/sda1 / ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agenttest::HostTree host;
    host.Write("/proc/mounts", c.mounts);
    // A fresh HostTree per case means each case reads only its own /proc/mounts.
    auto got = ListMountPoint(mountLists(c.lists));
    // The error message is streamed so that an unexpected failure shows its cause.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(c.want));
  }
}

TEST(ListMountPoint, MissingTableIsAnError) {
  agenttest::HostTree host;
  // No /proc/mounts was written, so the read fails, and the error names the file.
  auto got = ListMountPoint(MountLists{});
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("/proc/mounts"));
}

// Worked numbers for the first case: all = 100 × 4 = 400, used = (100 − 40) × 4 = 240, and free =
// 30 × 4 = 120. The used share is 240 / (240 + 120) = 200/3 percent, and the inodes are 6 of 10
// used, so 60 percent.
TEST(DeviceUsage, Arithmetic) {
  struct Case {
    FsStats st;
    std::string ro;
    uint64_t all, used, free;
    double usedPct, inodesUsedPct, readOnly;
  };
  // With used + free = 0, the blocks count as 100 percent used. With zero inodes in the second
  // case, they also read as 100 percent used.
  const Case cases[] = {
      {{100, 40, 30, 10, 4, 4}, "0", 400, 240, 120, 200.0 / 3, 60, 0},
      {{0, 0, 0, 0, 0, 4096}, "1", 0, 0, 0, 100, 100, 1},
      // every block reserved or used, none available: full, not a division by zero
      {{10, 10, 0, 5, 5, 1}, "x", 10, 0, 0, 100, 0, 0},
      {{10, 2, 0, 5, 5, 1}, "1", 10, 8, 0, 100, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.all);
    DeviceUsage u = DeviceUsageOf("/dev/sda1", "/", c.ro, c.st);
    EXPECT_EQ(u.BlocksAll, c.all);
    EXPECT_EQ(u.BlocksUsed, c.used);
    EXPECT_EQ(u.BlocksFree, c.free);
    EXPECT_THAT(u.BlocksUsedPercent, DoubleNear(c.usedPct, 1e-9));
    EXPECT_THAT(u.BlocksFreePercent, DoubleNear(100 - c.usedPct, 1e-9));
    EXPECT_EQ(u.InodesAll, c.st.Files);
    EXPECT_EQ(u.InodesFree, c.st.Ffree);
    EXPECT_EQ(u.InodesUsed, c.st.Files - c.st.Ffree);
    EXPECT_THAT(u.InodesUsedPercent, DoubleNear(c.inodesUsedPct, 1e-9));
    EXPECT_THAT(u.InodesFreePercent, DoubleNear(100 - c.inodesUsedPct, 1e-9));
    // ReadOnly is 1 only for the string "1"; "x" and "0" both give 0.
    EXPECT_EQ(u.ReadOnly, c.readOnly);
  }
}

TEST(DeviceUsage, AsksTheFileSystemUnderTheHostRoot) {
  agenttest::HostTree host;
  // The empty file creates /data under the host root, so a real statfs query succeeds there.
  host.Write("/data/x", "");
  auto u = BuildDeviceUsage("/dev/sdb1", "/data", "1");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->MountDevice, "/dev/sdb1");
  EXPECT_EQ(u->MountPoint, "/data");
  EXPECT_GT(u->BlocksAll, 0u);
  EXPECT_EQ(u->ReadOnly, 1);

  auto missing = BuildDeviceUsage("/dev/sdb1", "/nowhere", "0");
  ASSERT_FALSE(missing.ok());
  // A mount point that does not exist yields the bare system error text, without the path.
  EXPECT_EQ(missing.error().message(), "no such file or directory");

  std::string asked;
  // The hook replaces the statfs call and records the path it was asked about.
  SetStatfsForTest([&](const std::string& path) -> common::Result<FsStats> {
    asked = path;
    return FsStats{100, 40, 30, 10, 4, 4};
  });
  auto seamed = BuildDeviceUsage("/dev/sdb1", "/data", "0");
  // The hook is cleared before any ASSERT, because a failing ASSERT returns early and would leave
  // the hook in place for later tests.
  SetStatfsForTest(nullptr);
  ASSERT_TRUE(seamed.ok());
  // The path asked is the host root joined with the mount point, not the mount point alone.
  EXPECT_EQ(asked, host.Root().string() + "/data");
  // The used count is 240, from the same stats as the first Arithmetic case.
  EXPECT_EQ(seamed->BlocksUsed, 240u);
}

}  // namespace
}  // namespace agent::sys
