/*
 * Turns the block-device store into per-second I/O values and block-device gauges. IOStatsMetrics
 * walks every device under the store's shared lock and filters the names by the configured lists.
 * For each device with both readings at least one second apart, it computes the differences
 * through the disk_stats helpers.
 */
#include "agent/funcs/iostats_metrics.h"

#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/funcs/disk_stats.h"
#include "agent/toolkits/sys/proc/regexp_list.h"

namespace agent::funcs {

std::optional<MetricList> IOStatsMetrics(const DiskStatsStore& store) {
  // Read once per run, so every device of this run is judged by the same lists.
  const auto lists =
      config::Read([](const config::GlobalConfig& c) { return c.Collector.DiskStats.DeviceName; });
  MetricList out;
  store.ForEach([&](const std::string& name, const DiskStatsPair& pair) {
    if (!sys::CheckRegexpList(name, lists.WhiteList, true) ||
        !sys::CheckRegexpList(name, lists.Blacklist, false)) {
      return;
    }
    if (!pair[0] || !pair[1]) return;
    const sys::DiskStats& n = *pair[0];
    const sys::DiskStats& p = *pair[1];
    const int64_t ms = TS(n, p);
    // The elapsed time in whole seconds divides the counts; ms itself is kept for the busy share.
    const int64_t secs = ms / 1000;
    // Less than a second between the readings says nothing per second.
    if (secs <= 0) return;
    const uint64_t s = static_cast<uint64_t>(secs);

    const uint64_t rSec = IOReadSectors(n, p), wSec = IOWriteSectors(n, p);
    const uint64_t use = IOMsecTotal(n, p);
    const uint64_t riops = IOReadRequests(n, p), wiops = IOWriteRequests(n, p);
    const uint64_t rrqm = IOReadMerged(n, p), wrqm = IOWriteMerged(n, p);
    const uint64_t await = IOAwait(n, p);

    // Integer division comes first: 1001 sectors over 2 seconds give 500 * 512 = 256000 bytes.
    const double readBytes = static_cast<double>(rSec / s) * 512;
    const double writeBytes = static_cast<double>(wSec / s) * 512;
    // Busy milliseconds over elapsed milliseconds, capped at 100: 300 ms busy in 1500 ms gives 20.
    const double util = use > static_cast<uint64_t>(ms)
                            ? 100
                            : static_cast<double>(use) / static_cast<double>(ms) * 100;

    const std::vector<std::string> tags{"device=" + name};
    out.push_back(GaugeValue(define::DiskIoRead.Name, readBytes, tags));
    out.push_back(GaugeValue(define::DiskIoWrite.Name, writeBytes, tags));
    out.push_back(GaugeValue(define::DiskIoReadReq.Name, static_cast<double>(riops / s), tags));
    out.push_back(GaugeValue(define::DiskIoWriteReq.Name, static_cast<double>(wiops / s), tags));
    out.push_back(GaugeValue(define::DiskIoWait.Name, static_cast<double>(await / s), tags));
    out.push_back(GaugeValue(define::DiskIoRrqm.Name, static_cast<double>(rrqm / s), tags));
    out.push_back(GaugeValue(define::DiskIoWrqm.Name, static_cast<double>(wrqm / s), tags));

    // These gauges take the interval's request counts as they are, not divided by seconds.
    define::ProIoReadRequests.Set({name}, static_cast<double>(riops));
    define::ProIoWriteRequests.Set({name}, static_cast<double>(wiops));
    define::ProIoUtil.Set({name}, util);
    define::ProIoReadBytes.Set({name}, readBytes);
    define::ProIoWriteBytes.Set({name}, writeBytes);

    // The busy share is the last of the eight values of each device.
    out.push_back(GaugeValue(define::DiskIoUtil.Name, util, tags));
  });
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<MetricList> IOStatsMetrics() { return IOStatsMetrics(DiskStore()); }

}  // namespace agent::funcs
