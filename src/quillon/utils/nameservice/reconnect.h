// Waiting for ZooKeeper: the growing random pause between connection
// attempts, and the reconnection loop that the watched fetch and its watcher
// task enter when no server of the connect string lets a session be made.
//
// Round k of `reConnect` pauses a whole number of seconds drawn uniformly in
// [0, k] (from the process-wide random source, through common::RandInt) and
// then asks the pool for a connection; it never gives up and has no cap on
// the pause. Pauses go through common::SleepFor. A SleepController belongs to
// the one task that made it; reConnect may run on several tasks at once (the
// pool serves them one at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quillon/utils/zookeeper/zk_conn_pool.h"

namespace quillon::nameservice {

class SleepController {
 public:
  // The number of waits so far plus one.
  int64_t count = 1;
  // The duration of the next wait.
  std::chrono::nanoseconds interval{1};

  // Draws the next interval and sleeps it.
  void Sleep();

 private:
  void setSleepInterval();
};

inline SleepController NewSleepController() { return SleepController{}; }

// Returns the first connection that the pool hands out for `connStr`; any
// error (an invalid connect string included) leads to another round.
zookeeper::ZkConn reConnect(const std::string& connStr);

}  // namespace quillon::nameservice
