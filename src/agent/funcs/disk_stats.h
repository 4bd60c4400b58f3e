// The block-device sample store.
//
// The store (sample_store.h) maps each device name to its two latest
// `DiskStats` readings, newest first (the previous one absent until the
// second reading). `UpdateDiskStats` runs once a second in the CPU and
// block-device sampler, right after the CPU sampling step:
//   - a reading in the same whole Unix second as the device's newest one
//     leaves that device's pair unchanged (the source's own rule);
//   - a device absent from the newest reading leaves the store at once;
//   - only the entries of the current rows are touched; nothing is allocated
//     unless a device is new.
// The collector reads the store under the shared side of its lock for its
// whole run (`ForEachDiskStats`); the local API takes a copy (`GetDiskStats`)
// and never holds a reference into the live store.
//
// The names without a store argument use the process's store (`DiskStore`);
// tests build stores of their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/package_state.h"
#include "agent/funcs/sample_store.h"
#include "agent/toolkits/sys/proc/diskstats.h"
#include "common/base/error.h"

namespace agent::funcs {

using DiskStatsPair = SampleWindow<sys::DiskStats>;
using DiskStatsMap = std::map<std::string, DiskStatsPair>;

// /proc/diskstats as a sample source, keyed by device name.
struct DiskStatsSource {
  using Sample = sys::DiskStats;
  // A failed reading is logged here and returned.
  common::Result<std::vector<sys::DiskStats>> Read() const;
  static const std::string& KeyOf(const sys::DiskStats& d) { return d.Device; }
  // False for a reading in the same whole Unix second as the newest one.
  static bool Supersedes(const sys::DiskStats& newest, const sys::DiskStats& next);
};

using DiskStatsStore = SampleStore<DiskStatsSource>;

// The process's store, fed by the once-a-second sampler.
DiskStatsStore& DiskStore();

// A failed reading is logged and returned; the store is then left as it was.
common::Error UpdateDiskStats();

// A copy of the store, for the local API.
DiskStatsMap GetDiskStats();

// Calls `f` for every device of the store, all under one hold of the shared
// side of its lock. `f` must not take another lock of this package.
void ForEachDiskStats(
    const std::function<void(const std::string& device, const DiskStatsPair& pair)>& f);

// Newest minus previous of one device, in unsigned arithmetic.
uint64_t IOReadSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteSectors(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteRequests(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOReadMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOWriteMerged(const sys::DiskStats& n, const sys::DiskStats& p);
uint64_t IOMsecTotal(const sys::DiskStats& n, const sys::DiskStats& p);
// Milliseconds per completed request (truncated); 0 without requests.
uint64_t IOAwait(const sys::DiskStats& n, const sys::DiskStats& p);
// Whole milliseconds between the two readings (truncated), measured on the
// monotonic clock: a step of the time of day does not bend the rates.
int64_t TS(const sys::DiskStats& n, const sys::DiskStats& p);

}  // namespace agent::funcs
