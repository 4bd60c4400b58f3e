// The statistics snapshot of GET "/api/stats": the agent's counters and
// latencies, the contents of both connection pools, the plug-in statistics
// tables and the agent's own footprint, in eight groups.
//
// Every key reads "tessal3." + name + kStatsKeySuffix. Objects are written
// with their keys in ascending order. A snapshot is built whole for the
// request that asks for it and never changed afterwards; nothing is cached
// between requests.
//
// Thread-safety: any number of requests may run at once. Snapshots are built
// one after another under `statsLocker` (exclusive side), which is taken
// before the pools' and the plug-in tables' own locks, one at a time; the
// counters are read atomically without a lock.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/http/message.h"
#include "common/base/thread_annotations.h"

namespace agent::http {

inline constexpr std::string_view kStatsKeySuffix =
    "{module=agent,type=gauge,interface=Update,protocol=grpc}";

// "tessal3." + name + kStatsKeySuffix.
std::string StatsKey(std::string_view name);

using Snapshot = std::shared_ptr<const nlohmann::json>;

// The snapshot last built, and the lock under which snapshots are built.
extern common::SharedMutex statsLocker;
extern Snapshot stats AGENT_GUARDED_BY(statsLocker);

// Builds a new snapshot, stores it in `stats` and returns it (taken while
// the lock is still held, so the caller gets the one it built).
Snapshot setStatsuntime();

// GET "/api/stats": a fresh snapshot as JSON, status 200.
void ApiStats(const Request& req, Response& res);

}  // namespace agent::http
