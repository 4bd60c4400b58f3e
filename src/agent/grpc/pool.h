// Connection pools of the back-end services.
//
// A pool holds the idle connections of one service, grouped by back-end
// address ("ip:port"): `GGrpcCache()` for the transfer service, taken from by
// Update, and `HbsGrpcCache()` for the heartbeat service, which picks its
// address on a consistent-hash ring of all heartbeat instances keyed by the
// agent's configured `ip`. A call takes one connection out of a pool, uses
// it alone and hands it back through `GrpcConn::Close`, which returns a
// usable connection to the end of its address's list and closes a failed
// one (transient failure or shut down). An address enters a pool when a
// connection is first dialled to it and leaves it only through the sweep,
// which every 1800 s closes the idle connections of addresses that the name
// service no longer lists; a connection handed back for an address that is
// no longer in the pool is closed.
//
// Thread-safety: every method may be called from any thread. Each pool has
// one reader-writer lock: the exclusive side to take, hand back, add or
// delete; the shared side for the sweep's scan and the statistics. Dialling,
// state queries and closing happen outside the lock, and no other lock is
// taken while it is held. A connection taken out belongs to one caller until
// its Close; the caller must not touch it afterwards.
#pragma once

#include <grpcpp/channel.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace agent::rpc {

class GrpcCache;

// Period of the sweep in seconds.
constexpr int64_t ClearExpireConnInternal = 1800;

// One pooled connection.
struct GrpcConn : std::enable_shared_from_this<GrpcConn> {
  std::shared_ptr<grpc::Channel> C;  // null once closed
  std::string addr;                  // the address it was dialled to
  int64_t timeStamp = 0;             // Unix second made, renewed when pooled; pool's lock
  GrpcCache* gCache = nullptr;       // the pool it belongs to

  // Hands the connection back after a call (on success and on failure
  // alike): into the pool when usable, closed when failed.
  void Close();
  // In transient failure or shut down (or already closed).
  bool Failed() const;
};

// What GetOneConn gives.
struct PooledConn {
  std::shared_ptr<GrpcConn> gConn;  // null on error
  bool isNewCreated = false;        // dialled by this call
  common::Error err;
  std::string existedAddr;  // address of the idle connection taken; "" when dialled
};

// What GetOneHbsConn gives.
struct PooledHbsConn {
  std::shared_ptr<GrpcConn> gConn;  // null on error
  bool isNewCreated = false;
  std::string addr;  // chosen on the ring; "" when none could be chosen
  common::Error err;
};

class GrpcCache {
 public:
  GrpcCache() = default;
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // An idle connection of any address (whatever `addr` asks for), or a new
  // one dialled to `addr`. A failed idle connection is closed and replaced by
  // a dial, once. The dial error of an unusable address is returned.
  PooledConn GetOneConn(const std::string& addr);

  // A connection to the heartbeat instance that the ring of all instances of
  // "heartbeatns" gives for the configured `ip`: an idle one of that address,
  // or a new one. Errors: the name service's, "empty circle", or the dial's
  // (together with the chosen address).
  PooledHbsConn GetOneHbsConn();

  // Adds `addr` with an empty list when absent.
  void mallocGrpcCache(const std::string& addr);
  // Appends `g` to the list of `addr` (renewing its time stamp), or closes it
  // when `addr` is not in the pool.
  void RestoreConn(std::shared_ptr<GrpcConn> g, const std::string& addr);
  // Removes each address and closes its idle connections.
  void ClearConn(const std::vector<std::string>& addrs);

  // The sweep: every ClearExpireConnInternal seconds (the first tick one
  // period after the call), ClearExpireConnsOnce. Never returns; run it as
  // a task of its own.
  void ClearExpireConns(const std::string& name);
  // One tick of the sweep: the pool's addresses that are not instances of
  // `name` are cleared; nothing changes when the name service fails.
  void ClearExpireConnsOnce(const std::string& name);

  // Every address with its number of idle connections (0 included).
  std::map<std::string, int64_t> GetConnNums() const;
  // Every address that has idle connections with their time stamps, in list
  // order, as local "YYYY-MM-DD hh:mm:ss".
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

 private:
  // Steps shared by both getters once an address and maybe an idle
  // connection are known.
  PooledConn useOrDial(std::shared_ptr<GrpcConn> taken, const std::string& takenAddr,
                       const std::string& addr);

  mutable common::SharedMutex mu;
  std::map<std::string, std::deque<std::shared_ptr<GrpcConn>>> grpcCache AGENT_GUARDED_BY(mu);
};

// An empty pool.
std::unique_ptr<GrpcCache> NewGrpcCache();

// The two process-wide pools, made on first use and never destroyed.
GrpcCache& GGrpcCache();
GrpcCache& HbsGrpcCache();

// Start-up: makes both pools and starts their sweeps as tasks
// (ClearExpireConns of GGrpcCache with "transferns" and of HbsGrpcCache with
// "heartbeatns"). Returns at once; call it once.
void InitGrpcCaches();

// The addresses ("ip:port") of all instances of `name`, each once; the name
// service's error when it has none.
common::Result<std::set<std::string>> GetAllServiceAddr(const std::string& name);

}  // namespace agent::rpc
