/*
 * Feeds and reads the per-interface network store and turns two readings of one interface into
 * counter differences and an elapsed time. Read selects interfaces by the configured prefix at
 * each call, so a changed prefix applies from the next reading.
 */
#include "agent/funcs/iface_stats.h"

#include "agent/config/config.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// Counters that wrapped give the kernel's wrapped difference, not undefined
// arithmetic.
int64_t sub(int64_t a, int64_t b) {
  // Casting through uint64_t makes the subtraction wrap instead of overflowing a signed value; the
  // result is cast back to int64_t.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

common::Result<std::vector<sys::NetIf>> IfaceStatsSource::Read() const {
  auto prefix = config::Read([](const config::GlobalConfig& c) { return c.Collector.IfacePrefix; });
  auto rows = sys::NetIfs(prefix);
  if (!rows.ok()) {
    // Logged here and still returned to UpdateIfStats.
    quillon::log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", rows.error());
  }
  return rows;
}

IfaceStatsStore& IfaceStore() {
  // Heap-allocated and never destroyed, so it outlives static destruction.
  static IfaceStatsStore& s = *new IfaceStatsStore;
  return s;
}

common::Error UpdateIfStats() { return IfaceStore().Update(); }

void ForEachIfaceStats(
    const std::function<void(const std::string& iface, const NetIfPair& pair)>& f) {
  IfaceStore().ForEach(f);
}

int64_t NetInBytes(const sys::NetIf& n, const sys::NetIf& p) { return sub(n.InBytes, p.InBytes); }
int64_t NetOutBytes(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.OutBytes, p.OutBytes);
}
int64_t NetInPackages(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.InPackages, p.InPackages);
}
int64_t NetOutPackages(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.OutPackages, p.OutPackages);
}
int64_t NetInErrors(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.InErrors, p.InErrors);
}
int64_t NetOutErrors(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.OutErrors, p.OutErrors);
}
int64_t NetInDropped(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.InDropped, p.InDropped);
}
int64_t NetOutDropped(const sys::NetIf& n, const sys::NetIf& p) {
  return sub(n.OutDropped, p.OutDropped);
}
int64_t NetTS(const sys::NetIf& n, const sys::NetIf& p) {
  // Whole seconds: 2.9 s of monotonic time gives 2, so an interval under one second gives 0.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(n.Mono - p.Mono).count() / 1000000000;
}

}  // namespace agent::funcs
