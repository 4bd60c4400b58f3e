// The network-interface sample store.
//
// The store (sample_store.h) maps each interface name to its two latest
// `NetIf` readings, newest first (the previous one absent until the second
// reading). `UpdateIfStats` (the network-interface sampler, every
// `interval.net` seconds) reads the interfaces and rolls them in: an
// interface that is absent from the newest reading, or no longer passes
// `collector.ifaceprefix`, leaves the store at once, so the collector never
// reports stale rates for it. The collector reads the store under the shared
// side of its lock for its whole run (`ForEachIfaceStats`).
//
// The names without a store argument use the process's store (`IfaceStore`);
// tests build stores of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/funcs/package_state.h"
#include "agent/funcs/sample_store.h"
#include "agent/toolkits/sys/proc/net_dev.h"
#include "common/base/error.h"

namespace agent::funcs {

using NetIfPair = SampleWindow<sys::NetIf>;
using IfaceStatsMap = std::map<std::string, NetIfPair>;

// /proc/net/dev as a sample source, keyed by interface name; only the
// interfaces that pass `collector.ifaceprefix` as it is at each reading.
struct IfaceStatsSource {
  using Sample = sys::NetIf;
  // A failed reading is logged here and returned.
  common::Result<std::vector<sys::NetIf>> Read() const;
  static const std::string& KeyOf(const sys::NetIf& i) { return i.Iface; }
};

using IfaceStatsStore = SampleStore<IfaceStatsSource>;

// The process's store, fed by the interface sampler.
IfaceStatsStore& IfaceStore();

// A failed reading is logged and returned; the store is then left as it was.
common::Error UpdateIfStats();

// Calls `f` for every interface of the store, all under one hold of the
// shared side of its lock. `f` must not take another lock of this package.
void ForEachIfaceStats(
    const std::function<void(const std::string& iface, const NetIfPair& pair)>& f);

// Newest minus previous of one interface.
int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p);
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p);
// Whole seconds between the two readings (truncated), measured on the
// monotonic clock: a step of the time of day does not bend the rates.
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p);

}  // namespace agent::funcs
