#include "agent/funcs/iface_stats.h"

#include <mutex>
#include <shared_mutex>

#include "agent/config/config.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

std::shared_mutex& isLock() {
  static auto& mu = *new std::shared_mutex;
  return mu;
}

IfaceStatsMap& ifaceStatsMap() {
  static auto& m = *new IfaceStatsMap;
  return m;
}

// Counters that wrapped give the kernel's wrapped difference, not undefined
// arithmetic.
int64_t sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

common::Error UpdateIfStats() {
  auto prefix = config::Read([](const config::GlobalConfig& c) { return c.Collector.IfacePrefix; });
  auto rows = sys::NetIfs(prefix);
  if (!rows.ok()) {
    quillon::log::ERROR("[funcs][UpdateIfStats] collect iface stats failed:", rows.error());
    return rows.error();
  }
  IfaceStatsMap next;
  std::unique_lock lock(isLock());
  auto& store = ifaceStatsMap();
  for (auto& row : *rows) {
    std::optional<sys::NetIf> previous;
    if (auto it = store.find(row.Iface); it != store.end()) previous = std::move(it->second[0]);
    std::string name = row.Iface;
    next[name] = NetIfPair{std::move(row), std::move(previous)};
  }
  store.swap(next);
  return {};
}

void WithIfaceStats(const std::function<void(const IfaceStatsMap&)>& f) {
  std::shared_lock lock(isLock());
  f(ifaceStatsMap());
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
  return std::chrono::duration_cast<std::chrono::nanoseconds>(n.Mono - p.Mono).count() / 1000000000;
}

void ResetIfaceStatsForTest() {
  std::unique_lock lock(isLock());
  ifaceStatsMap().clear();
}

}  // namespace agent::funcs
