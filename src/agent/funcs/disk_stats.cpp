#include "agent/funcs/disk_stats.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

struct Entry {
  DiskStatsPair pair;
  uint64_t seen = 0;  // the pass that last read the device
};

struct Store {
  std::shared_mutex dsLock;
  std::map<std::string, Entry> diskStatsMap;
  uint64_t pass = 0;
};

Store& store() {
  static Store& s = *new Store;
  return s;
}

int64_t unixSecond(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

common::Error UpdateDiskStats() {
  auto rows = sys::ListDiskStats();
  if (!rows.ok()) {
    quillon::log::ERROR("[func][UpdateDiskStats] collect disk stats failed:", rows.error());
    return rows.error();
  }
  auto& s = store();
  std::unique_lock lock(s.dsLock);
  const uint64_t pass = ++s.pass;
  size_t current = 0;
  for (auto& row : *rows) {
    auto [it, fresh] = s.diskStatsMap.try_emplace(row.Device);
    Entry& e = it->second;
    if (e.seen != pass) ++current;
    e.seen = pass;
    if (!fresh && e.pair[0] && unixSecond(e.pair[0]->TS) == unixSecond(row.TS)) continue;
    e.pair[1] = std::move(e.pair[0]);
    e.pair[0] = std::move(row);
  }
  if (s.diskStatsMap.size() != current) {
    std::erase_if(s.diskStatsMap, [pass](const auto& kv) { return kv.second.seen != pass; });
  }
  return {};
}

DiskStatsMap GetDiskStats() {
  auto& s = store();
  std::shared_lock lock(s.dsLock);
  DiskStatsMap out;
  for (const auto& [name, e] : s.diskStatsMap) out.emplace(name, e.pair);
  return out;
}

void ForEachDiskStats(
    const std::function<void(const std::string& device, const DiskStatsPair& pair)>& f) {
  auto& s = store();
  std::shared_lock lock(s.dsLock);
  for (const auto& [name, e] : s.diskStatsMap) f(name, e.pair);
}

namespace {
// The kernel keeps the millisecond and in-flight counters of a device in 32
// bits: they wrap at 2^32, so their difference is taken modulo 2^32 (the
// request and sector counters are 64-bit and wrap at 2^64).
uint64_t delta32(uint64_t newer, uint64_t older) { return static_cast<uint32_t>(newer - older); }
}  // namespace

uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p) {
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
  return (delta32(n.MsecRead, p.MsecRead) + delta32(n.MsecWrite, p.MsecWrite)) / requests;
}
int64_t TS(const sys::DiskStats& n, const sys::DiskStats& p) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(n.Mono - p.Mono).count() / 1000000;
}

void ResetDiskStatsForTest() {
  auto& s = store();
  std::unique_lock lock(s.dsLock);
  s.diskStatsMap.clear();
}

}  // namespace agent::funcs
