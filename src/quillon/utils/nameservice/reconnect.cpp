#include "quillon/utils/nameservice/reconnect.h"

#include "common/base/clock.h"
#include "common/base/random.h"

namespace quillon::nameservice {

// The process-wide engine is seeded once from the system's randomness and is
// not reseeded here with the time of day: agents that lose ZooKeeper together
// would otherwise draw the same pauses and come back in step.
void SleepController::setSleepInterval() {
  ++count;
  interval = std::chrono::seconds(common::RandInt(count));
}

void SleepController::Sleep() {
  setSleepInterval();
  common::SleepFor(interval);
}

zookeeper::ZkConn reConnect(const std::string& connStr) {
  SleepController sc = NewSleepController();
  for (;;) {
    sc.Sleep();
    common::Result<zookeeper::ZkConn> r = zookeeper::GetZkInstance(connStr);
    if (r.ok()) return *r;
  }
}

}  // namespace quillon::nameservice
