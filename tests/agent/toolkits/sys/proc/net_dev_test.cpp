// The interface counters of /proc/net/dev and their share of the link speed.
#include "agent/toolkits/sys/proc/net_dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "testing/fake_clock.h"
#include "testing/host_tree.h"

namespace agent::sys {
namespace {

using ::testing::DoubleEq;
using ::testing::HasSubstr;

// The two header lines are not interfaces. Every counter of lo is 0, eth2 has one counter too few,
// and docker0's first counter is not a number.
const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:       0       0    0    0    0     0          0         0        0       0    0 "
    "   0    0     0       0          0\n"
    "  eth0: 125000000 1000 1 2 3 4 5 6 250000000 2000 7 8 9 10 11 12\n"
    "  eth1: 500 0 0 0 0 0 0 0 700 3 0 0 0 0 0 0\n"
    "  eth2: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
    "docker0: x 5 0 0 0 0 0 0 1000 5 0 0 0 0 0 0\n"
    "veth12ab: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "  bond0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
    "  ifb0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n";

using FixedClock = agenttest::FakeClock;

TEST(NetIfs, CountersAndSpeeds) {
  agenttest::HostTree host;
  // The fake clock is installed so that the TS and Mono stamps of each interface can be compared
  // below.
  FixedClock clock{1700000000, FixedClock::Mode::kReturn};
  common::SetClockForTest(&clock);
  host.Write("/proc/net/dev", kNetDev);
  host.Write("/sys/class/net/eth0/speed", "1000\n");
  host.Write("/sys/class/net/eth1/speed", "0\n");
  host.Write("/sys/class/net/docker0/speed", "10000\n");
  host.Write("/sys/class/net/veth12ab/speed", "-1\n");
  host.Write("/sys/class/net/bond0/speed", "fast\n");
  // ifb0 has no speed file at all.

  auto got = NetIfs({});
  // The clock is reset before the ASSERTs, so an early return cannot leave the fake clock
  // installed.
  common::SetClockForTest(nullptr);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::string> names;
  for (auto& n : *got) names.push_back(n.Iface);
  // lo never carried a packet, eth2 has 15 fields.
  EXPECT_THAT(names,
              ::testing::ElementsAre("eth0", "eth1", "docker0", "veth12ab", "bond0", "ifb0"));

  const NetIf& eth0 = (*got)[0];
  EXPECT_EQ(eth0.InBytes, 125000000);
  EXPECT_EQ(eth0.InPackages, 1000);
  EXPECT_EQ(eth0.InErrors, 1);
  EXPECT_EQ(eth0.InDropped, 2);
  EXPECT_EQ(eth0.InFifoErrs, 3);
  EXPECT_EQ(eth0.InFrameErrs, 4);
  EXPECT_EQ(eth0.InCompressed, 5);
  EXPECT_EQ(eth0.InMulticast, 6);
  EXPECT_EQ(eth0.OutBytes, 250000000);
  EXPECT_EQ(eth0.OutPackages, 2000);
  EXPECT_EQ(eth0.OutErrors, 7);
  EXPECT_EQ(eth0.OutDropped, 8);
  EXPECT_EQ(eth0.OutFifoErrs, 9);
  EXPECT_EQ(eth0.OutCollisions, 10);
  EXPECT_EQ(eth0.OutCarrierErrs, 11);
  EXPECT_EQ(eth0.OutCompressed, 12);
  // Each total sums receive and transmit: 125000000 + 250000000 bytes, 1000 + 2000 packets, errors
  // 1 + 7 and dropped 2 + 8.
  EXPECT_EQ(eth0.TotalBytes, 375000000);
  EXPECT_EQ(eth0.TotalPackages, 3000);
  EXPECT_EQ(eth0.TotalErrors, 8);
  EXPECT_EQ(eth0.TotalDropped, 10);
  // one second of full-rate traffic at 1000 Mbit/s
  EXPECT_THAT(eth0.InPercent, DoubleEq(100));
  EXPECT_THAT(eth0.OutPercent, DoubleEq(200));
  EXPECT_EQ(eth0.TS, clock.Now());
  EXPECT_EQ(eth0.Mono, clock.Monotonic());

  const NetIf& docker0 = (*got)[2];
  EXPECT_EQ(docker0.InBytes, 0);  // "x" reads as 0
  // 1000 bytes × 8 = 8000 bits against a speed of 10000 Mbit/s, or 1e10 bits/s.
  EXPECT_THAT(docker0.OutPercent, DoubleEq(100.0 * 8000 / 1e10));

  // speed 0, -1, no number, no file: no share, never a negative one
  for (size_t i : {1, 3, 4, 5}) {
    SCOPED_TRACE((*got)[i].Iface);
    EXPECT_EQ((*got)[i].InPercent, 0);
    EXPECT_EQ((*got)[i].OutPercent, 0);
  }
}

// No clock is installed here because only the names are checked.
TEST(NetIfs, OnlyPrefix) {
  agenttest::HostTree host;
  host.Write("/proc/net/dev", kNetDev);
  // An interface is kept when its name starts with any of the given prefixes. eth2 still drops out
  // for its short line.
  auto got = NetIfs({"eth", "bond"});
  ASSERT_TRUE(got.ok());
  std::vector<std::string> names;
  for (auto& n : *got) names.push_back(n.Iface);
  EXPECT_THAT(names, ::testing::ElementsAre("eth0", "eth1", "bond0"));
}

TEST(NetIfs, MissingFileIsAnError) {
  agenttest::HostTree host;
  auto got = NetIfs({});
  ASSERT_FALSE(got.ok());
  // With no /proc/net/dev, the read fails, and the message names the file.
  EXPECT_THAT(got.error().message(), HasSubstr("/proc/net/dev"));
}

}  // namespace
}  // namespace agent::sys
