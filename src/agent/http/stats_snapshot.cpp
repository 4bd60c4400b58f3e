/*
 * Builds the JSON for the statistics route. It reads atomic counters, both gRPC pools, the plug-in
 * tables and the process's own figures. `build` assembles the eight groups, and every key goes
 * through StatsKey. `setStatsuntime` runs `build` under the exclusive side of `statsLocker`,
 * publishes the shared pointer in `stats` and returns it. `ApiStats` replies with that result.
 */
#include "agent/http/stats_snapshot.h"

#include <cmath>
#include <cstdlib>

#include "agent/cache/counters.h"
#include "agent/cron/collect.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/third_part.h"
#include "agent/http/ingest.h"
#include "agent/http/reply.h"
#include "agent/http/self_proc.h"
#include "agent/plugins/plugins.h"
#include "common/base/number.h"

namespace agent::http {

common::SharedMutex statsLocker;
Snapshot stats;

// For example, "retry.request" becomes "tessal3.retry.request" followed by the suffix.
std::string StatsKey(std::string_view name) {
  std::string key = "tessal3.";
  key += name;
  key += kStatsKeySuffix;
  return key;
}

namespace {

using nlohmann::json;

// Relaxed loads make each counter read atomic but not ordered with the others, so two figures of
// one snapshot may come from slightly different moments.
int64_t load(const std::atomic<int64_t>& c) { return c.load(std::memory_order_relaxed); }

// A map as a JSON object (keys ascending, as std::map already orders them);
// an empty map is an empty object, not null.
template <typename Map>
json objectOf(const Map& m) {
  // Starting from an explicit object is what makes an empty map serialise as {} rather than null.
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Each pool group gets three keys: the creation counter, the pool's connection counts and its
// connection info, each map as an object.
void poolGroup(json& group, const rpc::GrpcCache& pool, std::string_view create,
               std::string_view num, std::string_view time, int64_t created) {
  group[StatsKey(create)] = created;
  group[StatsKey(num)] = objectOf(pool.GetConnNums());
  group[StatsKey(time)] = objectOf(pool.GetConnInfo());
}

// The CPU percentage with at most two decimals: written with two and read
// back, so 12.345 becomes 12.35 (or 12.34, as the decimal form rounds).
double twoDecimals(double v) {
  // If the formatted text does not parse back, the unrounded value is kept.
  auto back = common::ParseDouble(common::FormatFixed(v, 2));
  return back ? *back : v;
}

json build() {
  json snap = json::object();

  // The reference points into `snap`, so the entries below are written straight into the group.
  json& transfer = snap["transferconninfo"] = json::object();
  poolGroup(transfer, rpc::GGrpcCache(), "create.grpc.transfer.connections",
            "current.grpc.transfer.connections.num", "current.grpc.transfer.connections.time",
            load(rpc::TransferCreateGrpcConnections));

  json& hbs = snap["hbsconninfo"] = json::object();
  poolGroup(hbs, rpc::HbsGrpcCache(), "create.grpc.hbs.connections",
            "current.grpc.hbs.connections.num", "current.grpc.hbs.connections.time",
            load(rpc::HbsCreateGrpcConnections));

  json& buildin = snap["buildin"] = json::object();
  // `BuiltInProcesNum` is loaded again for the totals further down, so the two figures can differ
  // if the counter moves between the loads.
  buildin[StatsKey("collect.build.in.data")] = load(cron::BuiltInProcesNum);
  buildin[StatsKey("collect.build.current.latency")] = load(cron::BuiltInCurrentLatency);
  buildin[StatsKey("collect.build.max.latency")] = load(cron::BuiltInMaxLatency);

  json& plugin = snap["plugin"] = json::object();
  plugin[StatsKey("collect.plugin.current.latency")] = objectOf(plugins::GetCurrentLatencyMap());
  plugin[StatsKey("collect.plugin.max.latency")] = objectOf(plugins::GetMaxLantencyMap());
  plugin[StatsKey("collect.plugin.failed.num")] = objectOf(plugins::GetFailedNumMap());

  json& data = snap["data"] = json::object();
  int64_t builtIn = load(cron::BuiltInProcesNum);
  int64_t pluginNum = load(plugins::PluginProcesNum);
  int64_t success = load(rpc::TransferSuccessNum);
  data[StatsKey("collect.total.data")] = builtIn + pluginNum;
  data[StatsKey("collect.success.data")] = success;
  // Values posted to "/api/update" count as delivered but not as produced,
  // so the difference can be negative: its absolute value is reported.
  data[StatsKey("collect.failed.data")] = std::fabs(
      static_cast<double>(builtIn) + static_cast<double>(pluginNum) - static_cast<double>(success));
  data[StatsKey("collect.plugin.data")] = pluginNum;
  data[StatsKey("retry.request")] = load(cache::TransferRetryNum);
  data[StatsKey("gray.retry.request")] = load(cache::TransferGrayRetryNum);
  data[StatsKey("fill.point.unmarshall.failed.nums")] = load(cache::UnmarshalFailedNum);

  json& third = snap["thirdpart"] = json::object();
  third[StatsKey("thirdpart.success.data")] = load(rpc::ThirdPartSuccessNum);
  third[StatsKey("thirdpart.failed.req")] = load(ThirdPartFailedNum);
  third[StatsKey("thirdpart.invalid.points")] = load(rpc::ThirdPartInvalidPoints);
  third[StatsKey("thirdpart.transfer.current.latency")] = load(rpc::ThirdPartCurrentLatency);
  third[StatsKey("thirdpart.transfer.max.latency")] = load(rpc::ThirdPartMaxLatency);
  third[StatsKey("thirdpart.gray.success.data")] = load(rpc::ThirdPartGraySuccessNum);
  third[StatsKey("thirdpart.gray.transfer.current.latency")] =
      load(rpc::ThirdPartGrayCurrentLatency);
  third[StatsKey("thirdpart.gray.transfer.max.latency")] = load(rpc::ThirdPartGrayMaxLatency);
  third[StatsKey("thirdpart.gray.failed.req")] = load(ThirdPartGrayFailedNum);
  third[StatsKey("thirdpart.gray.invalid.points")] = load(rpc::ThirdPartGrayInvalidPoints);

  json& tr = snap["transfer"] = json::object();
  tr[StatsKey("collect.transfer.current.latency")] = load(rpc::TransferCurrentLatency);
  tr[StatsKey("collect.transfer.max.latency")] = load(rpc::TransferMaxLatency);

  json& proc = snap["proc"] = json::object();
  // The last upload time comes from an atomic counter and is always present, unlike the process
  // figures below.
  proc[StatsKey("collect.LastUploadTime")] = load(cron::LastUploadTime);
  // A figure that cannot be read is left out; the others still answer.
  if (auto mem = GetMemUsage(); mem.ok()) proc[StatsKey("collect.memUsage(m)")] = *mem;
  if (auto cpu = GetCPUPercent(); cpu.ok()) {
    proc[StatsKey("collect.cpuPercent")] = twoDecimals(*cpu);
  }
  // ReadSelfStat is called again here only for the thread count; a failure drops just this key.
  if (auto st = ReadSelfStat(); st.ok()) proc[StatsKey("collect.taskNum")] = st->threads;
  if (auto start = GetCreateTime(); start.ok()) proc[StatsKey("collect.startTime")] = *start;
  return snap;
}

}  // namespace

Snapshot setStatsuntime() {
  // Holding the writer lock for the whole build makes concurrent requests wait for each other's
  // builds.
  common::WriterLock lock(statsLocker);
  auto snap = std::make_shared<const json>(build());
  stats = snap;
  return snap;
}

// The request is not inspected; the returned shared pointer keeps the snapshot alive while the
// reply is written, even if another build replaces `stats`.
void ApiStats(const Request&, Response& res) { ReplyJSON(res, *setStatsuntime()); }

}  // namespace agent::http
