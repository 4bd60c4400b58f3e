// The network-interface sample store.
//
// The store maps each interface name to its two latest `NetIf` readings,
// newest first (the previous one absent until the second reading), under one
// reader-writer lock. `UpdateIfStats` (the network-interface sampler, every
// `interval.net` seconds) reads the interfaces and replaces the store under
// the exclusive side: an interface that is absent from the newest reading, or
// no longer passes `collector.ifaceprefix`, leaves the store at once, so the
// collector never reports stale rates for it. The collector reads the store
// under the shared side for its whole run (`WithIfaceStats`).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/funcs/package_state.h"
#include "agent/toolkits/sys/proc/net_dev.h"
#include "common/base/error.h"

namespace agent::funcs {

using NetIfPair = std::array<std::optional<sys::NetIf>, historyCount>;
using IfaceStatsMap = std::map<std::string, NetIfPair>;

// A failed reading is logged and returned; the store is then left as it was.
common::Error UpdateIfStats();

// Runs `f` on the store under the shared side of its lock. `f` must not take
// another lock of this package.
void WithIfaceStats(const std::function<void(const IfaceStatsMap&)>& f);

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

// Empties the store (tests only).
void ResetIfaceStatsForTest();

}  // namespace agent::funcs
