// The interface store and its collector, with readings taken from a fixture
// /proc/net/dev at times set by a hand-moved clock.
#include "agent/funcs/net_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "agent/config/config.h"
#include "agent/funcs/host_metrics.h"
#include "agent/funcs/iface_stats.h"
#include "testing/host_tree.h"
#include "testing/log_capture.h"

namespace agent::funcs {
namespace {

using agenttest::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

// One interface row of /proc/net/dev. The error counts default to 0, so most rows are written with
// six counters after the name.
struct If {
  std::string name;
  int64_t inBytes, inPackets, inDropped, outBytes, outPackets, outDropped;
  int64_t inErrors = 0, outErrors = 0;
};

// Builds the two header lines, then one line per interface. Each line has receive bytes, packets,
// errors and dropped plus four zeros, then the same four transmit counters plus four zeros. This
// is the column order of the real file.
std::string netDev(const std::vector<If>& ifs) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (const auto& i : ifs) {
    s += common::Sprintf("%s: %d %d %d %d 0 0 0 0 %d %d %d %d 0 0 0 0\n", i.name, i.inBytes,
                         i.inPackets, i.inErrors, i.inDropped, i.outBytes, i.outPackets,
                         i.outErrors, i.outDropped);
  }
  return s;
}

class NetMetricsTest : public ::testing::Test {
 protected:
  // Registers the net gauges and installs the hand-moved clock. It also clears IfacePrefix so that
  // every interface in the file is kept.
  void SetUp() override {
    fixture::Register({&define::ProNetInBytes, &define::ProNetOutBytes, &define::ProNetInPercent,
                       &define::ProNetOutPercent});
    common::SetClockForTest(&clock_);
    config::Write([](config::GlobalConfig& c) { c.Collector.IfacePrefix.clear(); });
  }
  // Removes the fixture clock so later tests see real time again.
  void TearDown() override { common::SetClockForTest(nullptr); }
  // Writes the fixture file and updates the store. The ASSERT ends only this helper, not the
  // calling test.
  void read(const std::vector<If>& ifs) {
    host_.Write("/proc/net/dev", netDev(ifs));
    ASSERT_TRUE(store().Update().ok());
  }
  IfaceStatsStore& store() { return *store_; }
  // Starts again from an empty store.
  void freshStore() { store_.emplace(); }
  agenttest::HostTree host_;
  fixture::ManualClock clock_;
  // Built in place at start; freshStore replaces it through emplace.
  std::optional<IfaceStatsStore> store_{std::in_place};
};

TEST_F(NetMetricsTest, RatesOverTheInterval) {
  // By field order this row is in bytes 1000, in packets 100, in dropped 3, out bytes 5000, out
  // packets 50, out dropped 0, in errors 1, out errors 0.
  read({{"eth0", 1000, 100, 3, 5000, 50, 0, 1, 0}});
  EXPECT_FALSE(NetMetrics(store()).has_value());  // one reading only

  clock_.Advance(60s);
  read({{"eth0", 61000, 300, 8, 5600, 53, 1, 121, 60}});
  auto list = NetMetrics(store());
  ASSERT_TRUE(list.has_value());
  // Traced over 60 s: in bytes 60000/60 = 1000, out bytes 600/60 = 10, in packets 200/60 = 3.3,
  // out packets 3/60 = 0.05, kept as 0.1. Errors are rates too: 120/60 = 2 and 60/60 = 1. Dropped
  // figures are the raw differences, 5 and 1. The link shares are 0 because no speed file exists,
  // and the dropped shares are 5*100/200 = 2 and 1*100/3 = 33.
  EXPECT_THAT(
      fixture::Values(*list, "iface=eth0"),
      ElementsAre(Pair("sys.host.net.in.bytes", 1000), Pair("sys.host.net.out.bytes", 10),
                  Pair("sys.host.net.in.packets", 3.3), Pair("sys.host.net.out.packets", 0.1),
                  Pair("sys.host.net.in.errors", 2), Pair("sys.host.net.out.errors", 1),
                  Pair("sys.host.net.in.dropped", 5), Pair("sys.host.net.out.dropped", 1),
                  Pair("sys.host.net.in.percent", 0), Pair("sys.host.net.out.percent", 0),
                  // 500 / 200 in integers
                  Pair("sys.host.net.in.dropped.percent", 2),
                  Pair("sys.host.net.out.dropped.percent", 33)));
  for (const auto& v : *list) EXPECT_EQ(v.metrictype(), "gauge");
  // The gauges are labelled by interface name.
  EXPECT_EQ(fixture::Gauge(define::ProNetInBytes, {"eth0"}), 1000);
  EXPECT_EQ(fixture::Gauge(define::ProNetOutBytes, {"eth0"}), 10);

  // 60.5 s between the readings count as 60.
  clock_.Advance(60500ms);
  // Only in bytes moved, 60000 in 60 s, which gives 1000. Packets did not move, so their rate and
  // the dropped share are both 0.
  read({{"eth0", 121000, 300, 8, 5600, 53, 1, 121, 60}});
  list = NetMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[0].value(), 1000);
  EXPECT_EQ((*list)[2].value(), 0);
  EXPECT_EQ((*list)[10].value(), 0);  // no packets: no dropped share
}

TEST_F(NetMetricsTest, StepOfTheTimeOfDayLeavesTheRatesAlone) {
  // 60 s pass between the readings while the system clock is stepped: the
  // rates are those of the 60 s, neither lost nor divided by the step.
  for (auto step : {-1h, 1h}) {
    SCOPED_TRACE(step.count());
    freshStore();
    read({{"eth0", 1000, 100, 0, 5000, 50, 0}});
    clock_.Advance(60s);
    clock_.StepWall(step);
    // Traced: 60000/60 = 1000 in bytes, 600/60 = 10 out bytes, and 60/60 = 1 packet a second in
    // each direction. The steps of an hour either way change none of these.
    read({{"eth0", 61000, 160, 0, 5600, 110, 0}});
    auto list = NetMetrics(store());
    ASSERT_TRUE(list.has_value());
    auto v = fixture::Values(*list, "iface=eth0");
    ASSERT_GE(v.size(), 4u);
    EXPECT_THAT(v[0], Pair("sys.host.net.in.bytes", 1000));
    EXPECT_THAT(v[1], Pair("sys.host.net.out.bytes", 10));
    EXPECT_THAT(v[2], Pair("sys.host.net.in.packets", 1));
    EXPECT_THAT(v[3], Pair("sys.host.net.out.packets", 1));
  }
}

// Both interfaces report 1000 Mbit/s. Out bytes for eth0 are 625000000 in 10 s, which is 500
// Mbit/s, so its out share is 50.
TEST_F(NetMetricsTest, LinkShareAndNamesWithVent) {
  host_.Write("/sys/class/net/eth0/speed", "1000\n");
  host_.Write("/sys/class/net/event0/speed", "1000\n");
  read({{"eth0", 0, 1, 0, 0, 1, 0}, {"event0", 0, 1, 0, 0, 1, 0}});
  clock_.Advance(10s);
  // 1.25e9 bytes in 10 s at 1000 Mbit/s: the link was full.
  read({{"eth0", 1250000000, 2, 0, 625000000, 2, 0}, {"event0", 1250000000, 2, 0, 0, 2, 0}});
  auto list = NetMetrics(store());
  ASSERT_TRUE(list.has_value());
  auto eth0 = fixture::Values(*list, "iface=eth0");
  ASSERT_EQ(eth0.size(), 12u);
  EXPECT_THAT(eth0[8], Pair("sys.host.net.in.percent", 100));
  EXPECT_THAT(eth0[9], Pair("sys.host.net.out.percent", 50));

  auto vent = fixture::Values(*list, "iface=event0");
  // event0 has a speed file, yet it gives 10 values: its list leaves out both link shares,
  // although its gauges below still hold them.
  ASSERT_EQ(vent.size(), 10u);
  for (auto& [metric, value] : vent) {
    EXPECT_NE(metric, "sys.host.net.in.percent");
    EXPECT_NE(metric, "sys.host.net.out.percent");
  }
  EXPECT_EQ(fixture::Gauge(define::ProNetInPercent, {"event0"}), 100);
  EXPECT_EQ(fixture::Gauge(define::ProNetOutPercent, {"event0"}), 0);
}

TEST_F(NetMetricsTest, VanishedInterfaceLeavesAtOnce) {
  read({{"eth0", 0, 1, 0, 0, 1, 0}, {"eth1", 0, 1, 0, 0, 1, 0}});
  clock_.Advance(60s);
  read({{"eth0", 600, 2, 0, 0, 2, 0}, {"eth1", 1200, 2, 0, 0, 2, 0}});
  // With two readings of eth1, all twelve values for it are listed.
  ASSERT_EQ(fixture::Values(*NetMetrics(store()), "iface=eth1").size(), 12u);

  clock_.Advance(60s);
  read({{"eth0", 1200, 3, 0, 0, 3, 0}});
  auto list = NetMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(fixture::Values(*list, "iface=eth1"), IsEmpty());
  EXPECT_EQ(fixture::Values(*list, "iface=eth0").size(), 12u);
  // Its series keeps the last value it was set to.
  EXPECT_EQ(fixture::Gauge(define::ProNetInBytes, {"eth1"}), 20);

  // Back again: it needs two readings like a new one.
  clock_.Advance(60s);
  read({{"eth0", 1800, 4, 0, 0, 4, 0}, {"eth1", 2400, 4, 0, 0, 4, 0}});
  // The first reading after its return is a new start, so eth1 still has no pair to report.
  EXPECT_THAT(fixture::Values(*NetMetrics(store()), "iface=eth1"), IsEmpty());
}

TEST_F(NetMetricsTest, ReadingsUnderASecondApartReportNothing) {
  read({{"eth0", 0, 1, 0, 0, 1, 0}});
  clock_.Advance(500ms);
  read({{"eth0", 1000, 2, 0, 0, 2, 0}});
  // 500 ms between the two readings is under a second, so no list is returned at all.
  EXPECT_FALSE(NetMetrics(store()).has_value());
}

TEST_F(NetMetricsTest, PrefixesAndFailedReadings) {
  // Only names starting with "eth" are kept, so docker0 never reaches the store. That is why the
  // list below has just eth0's twelve values.
  config::Write([](config::GlobalConfig& c) { c.Collector.IfacePrefix = {"eth"}; });
  read({{"eth0", 0, 1, 0, 0, 1, 0}, {"docker0", 0, 1, 0, 0, 1, 0}});
  clock_.Advance(60s);
  read({{"eth0", 60, 2, 0, 0, 2, 0}, {"docker0", 60, 2, 0, 0, 2, 0}});

  host_.Remove("/proc/net/dev");
  LogCapture log;
  // A failed update logs one error line and leaves the earlier readings in the store.
  EXPECT_FALSE(store().Update().ok());
  ASSERT_EQ(log.Texts(quillon::log::kError).size(), 1u);
  EXPECT_THAT(log.Texts(quillon::log::kError)[0],
              ::testing::StartsWith("[funcs][UpdateIfStats] collect iface stats failed: open "));

  // The store kept its pairs.
  auto list = NetMetrics(store());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 12u);
  EXPECT_EQ((*list)[0].tags(), "iface=eth0");
}

}  // namespace
}  // namespace agent::funcs
