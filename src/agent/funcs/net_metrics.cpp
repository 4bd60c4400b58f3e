/*
 * Reports per-interface network rates from the interface store's last two readings. For each
 * interface, pair[0] is taken as the newer reading and pair[1] as the older. NetTS gives their
 * distance in whole seconds, and the Net* helpers give counter differences, which are divided by
 * that distance to get rates. Dropped counts stay raw differences and feed droppedPercent. The
 * four network gauges are set per interface name.
 */
#include "agent/funcs/net_metrics.h"

#include "agent/define/gauges.h"
#include "agent/funcs/iface_stats.h"

namespace agent::funcs {

namespace {
// Integer share in percent, truncated toward zero; 0 without packets.
int64_t droppedPercent(int64_t dropped, int64_t packets) {
  // No packets give 0. With packets, 3 dropped of 200 gives 300/200 = 1, truncated.
  if (packets == 0) return 0;
  // Wide enough that no pair of wrapped counters overflows the product.
  return static_cast<int64_t>(static_cast<__int128>(dropped) * 100 / packets);
}
}  // namespace

std::optional<MetricList> NetMetrics(const IfaceStatsStore& store) {
  MetricList out;
  bool any = false;
  store.ForEach([&](const std::string& name, const NetIfPair& pair) {
    // An interface with only one reading so far has nothing to compare against and is skipped.
    if (!pair[0] || !pair[1]) return;
    const sys::NetIf& n = *pair[0];
    const sys::NetIf& p = *pair[1];
    const int64_t seconds = NetTS(n, p);
    // A distance of 0 or less would divide by zero or flip the sign of every rate, so the
    // interface is skipped. If every interface is skipped, any stays false.
    if (seconds <= 0) return;
    any = true;
    const double d = static_cast<double>(seconds);

    const double inBytes = static_cast<double>(NetInBytes(n, p)) / d;
    const double outBytes = static_cast<double>(NetOutBytes(n, p)) / d;
    const double inPercent = (n.InPercent - p.InPercent) / d;
    const double outPercent = (n.OutPercent - p.OutPercent) / d;
    const int64_t inDropped = NetInDropped(n, p);
    const int64_t outDropped = NetOutDropped(n, p);
    const int64_t inPackages = NetInPackages(n, p);
    const int64_t outPackages = NetOutPackages(n, p);

    const std::vector<std::string> tags{"iface=" + name};
    out.push_back(GaugeValue("sys.host.net.in.bytes", inBytes, tags));
    out.push_back(GaugeValue("sys.host.net.out.bytes", outBytes, tags));
    out.push_back(GaugeValue("sys.host.net.in.packets", static_cast<double>(inPackages) / d, tags));
    out.push_back(
        GaugeValue("sys.host.net.out.packets", static_cast<double>(outPackages) / d, tags));
    out.push_back(
        GaugeValue("sys.host.net.in.errors", static_cast<double>(NetInErrors(n, p)) / d, tags));
    out.push_back(
        GaugeValue("sys.host.net.out.errors", static_cast<double>(NetOutErrors(n, p)) / d, tags));
    out.push_back(GaugeValue("sys.host.net.in.dropped", static_cast<double>(inDropped), tags));
    out.push_back(GaugeValue("sys.host.net.out.dropped", static_cast<double>(outDropped), tags));
    // Names containing "vent" get no link-share values, but their two percent gauges below are
    // still set.
    if (name.find("vent") == std::string::npos) {
      out.push_back(GaugeValue("sys.host.net.in.percent", inPercent, tags));
      out.push_back(GaugeValue("sys.host.net.out.percent", outPercent, tags));
    }
    out.push_back(GaugeValue("sys.host.net.in.dropped.percent",
                             static_cast<double>(droppedPercent(inDropped, inPackages)), tags));
    out.push_back(GaugeValue("sys.host.net.out.dropped.percent",
                             static_cast<double>(droppedPercent(outDropped, outPackages)), tags));

    define::ProNetInBytes.Set({name}, inBytes);
    define::ProNetOutBytes.Set({name}, outBytes);
    define::ProNetInPercent.Set({name}, inPercent);
    define::ProNetOutPercent.Set({name}, outPercent);
  });
  if (!any) return std::nullopt;
  return out;
}

std::optional<MetricList> NetMetrics() { return NetMetrics(IfaceStore()); }

}  // namespace agent::funcs
