/*
 * Feeds and reads the per-device block-I/O store and turns two readings of one device into
 * interval figures. The source reads /proc/diskstats and decides, by whole Unix second, whether a
 * reading replaces the newest one. The helper functions take the newest and previous readings and
 * return their differences, the average wait and the elapsed milliseconds that the collector
 * divides by.
 */
#include "agent/funcs/disk_stats.h"

#include <chrono>

#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

int64_t unixSecond(std::chrono::system_clock::time_point t) {
  // floor rather than a plain cast, so times before the epoch still fall into the second they
  // belong to.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

common::Result<std::vector<sys::DiskStats>> DiskStatsSource::Read() const {
  auto rows = sys::ListDiskStats();
  if (!rows.ok()) {
    // The error is logged here and still returned, so the store stays unchanged.
    quillon::log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", rows.error());
  }
  return rows;
}

bool DiskStatsSource::Supersedes(const sys::DiskStats& newest, const sys::DiskStats& next) {
  return unixSecond(newest.TS) != unixSecond(next.TS);
}

DiskStatsStore& DiskStore() {
  static DiskStatsStore& s = *new DiskStatsStore;
  return s;
}

common::Error UpdateDiskStats() { return DiskStore().Update(); }

DiskStatsMap GetDiskStats() { return DiskStore().Copy(); }

void ForEachDiskStats(
    const std::function<void(const std::string& device, const DiskStatsPair& pair)>& f) {
  DiskStore().ForEach(f);
}

namespace {
// The kernel keeps the millisecond and in-flight counters of a device in 32
// bits: they wrap at 2^32, so their difference is taken modulo 2^32 (the
// request and sector counters are 64-bit and wrap at 2^64).
uint64_t delta32(uint64_t newer, uint64_t older) { return static_cast<uint32_t>(newer - older); }
}  // namespace

uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p) {
  // Unsigned subtraction wraps modulo 2^64, so a counter that wrapped once still gives its true
  // increase.
  return n.ReadSectors - p.ReadSectors;
}
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteSectors - p.WriteSectors;
}
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.ReadRequests - p.ReadRequests;
}
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteRequests - p.WriteRequests;
}
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.ReadMerged - p.ReadMerged;
}
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p) {
  return n.WriteMerged - p.WriteMerged;
}
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p) {
  return delta32(n.MsecTotal, p.MsecTotal);
}
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p) {
  const uint64_t requests = IOReadRequests(n, p) + IOWriteRequests(n, p);
  if (requests == 0) return 0;
  // Example: 30 ms reading and 10 ms writing over 8 requests gives 40 / 8 = 5 ms.
  return (delta32(n.MsecRead, p.MsecRead) + delta32(n.MsecWrite, p.MsecWrite)) / requests;
}
int64_t TS(const sys::DiskStats& n, const sys::DiskStats& p) {
  // Nanoseconds divided down to whole milliseconds: 1999999999 ns gives 1999.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(n.Mono - p.Mono).count() / 1000000;
}

}  // namespace agent::funcs
