/*
 * Keeps idle gRPC channels per back-end address behind one reader-writer lock, lends them out and
 * takes them back. A getter pops an idle connection under the lock. useOrDial then checks its
 * state outside the lock, closes a failed one and dials a fresh channel in its place, registering
 * the dialled address so that a later Close can return it. GrpcConn::Close routes a connection
 * back through RestoreConn of its own pool, while ClearConn and the periodic sweep remove
 * addresses the name service no longer lists. Two process-wide pools are built on first use, and
 * each gets its own sweep thread.
 */
#include "agent/grpc/pool.h"

#include <ctime>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/ring.h"
#include "common/base/clock.h"
#include "common/base/thread.h"
#include "common/base/ticker.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"

namespace agent::rpc {

namespace log = quillon::log;

// Closing is dropping the channel, which cannot fail, so the pool has no
// close errors to report.
namespace {
// Resetting drops only this object's reference to the channel; any other shared_ptr to the same
// channel keeps it alive.
void closeConn(GrpcConn& g) { g.C.reset(); }

// Formats a Unix second as local "YYYY-MM-DD hh:mm:ss"; localtime_r fills a caller-owned tm, so
// concurrent statistics calls share no static buffer.
std::string localTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}
}  // namespace

// A connection whose channel was reset by closeConn counts as failed, so a closed connection is
// never pooled again.
bool GrpcConn::Failed() const { return C == nullptr || rpc::Failed(*C); }

void GrpcConn::Close() {
  if (Failed()) {
    closeConn(*this);
    return;
  }
  // shared_from_this needs the GrpcConn to be owned by a shared_ptr, which useOrDial ensures by
  // creating it with make_shared.
  gCache->RestoreConn(shared_from_this(), addr);
}

PooledConn GrpcCache::useOrDial(std::shared_ptr<GrpcConn> taken, const std::string& takenAddr,
                                const std::string& addr) {
  // The state check runs here, after the pool lock has been released.
  if (taken && taken->Failed()) {
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:%s\n", taken->addr);
    closeConn(*taken);
    taken.reset();
  }
  PooledConn out;
  if (taken) {
    out.gConn = std::move(taken);
    // existedAddr reports where the idle connection came from, which in GetOneConn may differ from
    // the requested addr.
    out.existedAddr = takenAddr;
    return out;
  }
  auto g = std::make_shared<GrpcConn>();
  g->addr = addr;
  g->gCache = this;
  // Stamped before dialling; RestoreConn renews the stamp each time the connection goes back into
  // the pool.
  g->timeStamp = common::UnixNow();
  auto channel = DialPooled(addr);
  if (!channel.ok()) {
    out.err = channel.error();
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:%s, addr:%s\n", out.err, addr);
    return out;
  }
  g->C = std::move(channel).value();
  out.gConn = std::move(g);
  out.isNewCreated = true;
  // The address is registered only after a successful dial; without this entry, RestoreConn would
  // close the connection on its first Close instead of pooling it.
  mallocGrpcCache(addr);
  return out;
}

PooledConn GrpcCache::GetOneConn(const std::string& addr) {
  std::shared_ptr<GrpcConn> taken;
  std::string takenAddr;
  {
    common::WriterLock lock(mu);
    for (auto& [a, list] : grpcCache) {
      if (list.empty()) continue;
      taken = std::move(list.front());
      list.pop_front();
      takenAddr = a;
      break;
    }
  }
  return useOrDial(std::move(taken), takenAddr, addr);
}

PooledHbsConn GrpcCache::GetOneHbsConn() {
  PooledHbsConn out;
  auto addrs = GetAllServiceAddr("heartbeatns");
  if (!addrs.ok()) {
    out.err = addrs.error();
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:%s\n", out.err);
    return out;
  }
  // The ring is rebuilt from the current instance list on every call, with 20 points per address,
  // so a change in instances shifts the pick at once.
  HashRing ring(20);
  for (const std::string& a : *addrs) ring.Add(a);
  std::string ip = config::Read([](const config::GlobalConfig& c) { return c.Ip; });
  auto chosen = ring.Get(ip);
  if (!chosen.ok()) {
    out.err = chosen.error();
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: %s\n", out.err);
    return out;
  }
  std::shared_ptr<GrpcConn> taken;
  {
    common::WriterLock lock(mu);
    auto it = grpcCache.find(*chosen);
    // Only the chosen address's list is consulted, so an idle connection to another heartbeat
    // instance is never reused here.
    if (it != grpcCache.end() && !it->second.empty()) {
      taken = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  PooledConn got = useOrDial(std::move(taken), *chosen, *chosen);
  out.gConn = std::move(got.gConn);
  out.isNewCreated = got.isNewCreated;
  // addr is filled in even when the dial failed, so the caller can tell which instance was tried.
  out.addr = *chosen;
  out.err = std::move(got.err);
  return out;
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  common::WriterLock lock(mu);
  grpcCache.try_emplace(addr);
}

void GrpcCache::RestoreConn(std::shared_ptr<GrpcConn> g, const std::string& addr) {
  {
    common::WriterLock lock(mu);
    auto it = grpcCache.find(addr);
    if (it != grpcCache.end()) {
      // The stamp is renewed under the exclusive lock because GetConnInfo reads it under the
      // shared lock.
      g->timeStamp = common::UnixNow();
      it->second.push_back(std::move(g));
      return;
    }
  }
  // Reached when addr was cleared while the connection was lent out; the closing happens outside
  // the lock.
  closeConn(*g);
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    std::deque<std::shared_ptr<GrpcConn>> list;
    {
      common::WriterLock lock(mu);
      auto it = grpcCache.find(a);
      if (it == grpcCache.end()) continue;
      // The list is moved out and the entry erased under the lock, so channels are closed
      // afterwards without the lock being held.
      list = std::move(it->second);
      grpcCache.erase(it);
    }
    for (auto& g : list) closeConn(*g);
  }
}

void GrpcCache::ClearExpireConns(const std::string& name) {
  // The ticker waits a full period before the first sweep.
  common::Ticker ticker{std::chrono::seconds(ClearExpireConnInternal)};
  for (;;) {
    ticker.Wait();
    ClearExpireConnsOnce(name);
  }
}

void GrpcCache::ClearExpireConnsOnce(const std::string& name) {
  auto live = GetAllServiceAddr(name);
  if (!live.ok()) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: %s\n", live.error());
    return;
  }
  std::vector<std::string> expired;
  {
    common::ReaderLock lock(mu);
    for (const auto& [a, list] : grpcCache) {
      // Only the address is compared, so an address with an empty list is removed as well.
      if (!live->count(a)) expired.push_back(a);
    }
  }
  if (expired.empty()) return;
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: %v\n", expired);
  ClearConn(expired);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  common::ReaderLock lock(mu);
  for (const auto& [a, list] : grpcCache) out[a] = static_cast<int64_t>(list.size());
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<std::string>> out;
  common::ReaderLock lock(mu);
  for (const auto& [a, list] : grpcCache) {
    if (list.empty()) continue;
    auto& times = out[a];
    for (const auto& g : list) times.push_back(localTime(g->timeStamp));
  }
  return out;
}

std::unique_ptr<GrpcCache> NewGrpcCache() { return std::make_unique<GrpcCache>(); }

GrpcCache& GGrpcCache() {
  // The pool is released from its unique_ptr and held only by reference, so it is never destroyed;
  // the function-local static makes first-use construction thread-safe.
  static GrpcCache& pool = *NewGrpcCache().release();
  return pool;
}

GrpcCache& HbsGrpcCache() {
  static GrpcCache& pool = *NewGrpcCache().release();
  return pool;
}

void InitGrpcCaches() {
  GrpcCache& transfer = GGrpcCache();
  GrpcCache& hbs = HbsGrpcCache();
  // The lambdas capture references to pools that are never destroyed, so the threads may safely
  // outlive this function.
  common::StartThread("sweep-transfer", [&transfer] { transfer.ClearExpireConns("transferns"); });
  common::StartThread("sweep-heartbeat", [&hbs] { hbs.ClearExpireConns("heartbeatns"); });
}

common::Result<std::set<std::string>> GetAllServiceAddr(const std::string& name) {
  auto instances = quillon::nameservice::GetAllInstance(name);
  if (!instances.ok()) return instances.error();
  std::set<std::string> out;
  // Instances that share an ip:port collapse into one entry of the set.
  for (const auto& n : *instances) out.insert(n.GetIp() + ":" + std::to_string(n.GetPort()));
  return out;
}

}  // namespace agent::rpc
