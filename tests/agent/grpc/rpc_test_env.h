// Shared set-up of the delivery tests: captured log lines, the settings the
// calls read, name-service instances without ZooKeeper, and emptying a pool.
#pragma once

#include <string>
#include <vector>

#include "agent/grpc/pool.h"
#include "testing/log_capture.h"

namespace rpctest {

constexpr char kToken[] = "Tk9x2Lq7Zp";
constexpr char kIp[] = "10.1.2.3";

// The shared log capture, with the process logger first pointed into the
// build tree (never into the working directory).
class LogCapture : public agenttest::LogCapture {
 public:
  LogCapture();
};

// Sets `ip`, `transfer.addr`, `transfer.timeout` and the token.
void SetTransfer(const std::string& addr, int64_t timeout);
// The instance list of a short name ("ip:port" each; empty: no instance).
void SetInstances(const std::string& shortname, const std::vector<std::string>& addrs);
// The value of a connection gauge (`family`, label connections=`label`); -1
// when it has not been set.
double ConnectionGauge(const std::string& family, const std::string& label);
// Closes every idle connection of the pool and forgets its addresses.
void EmptyPool(agent::rpc::GrpcCache& pool);

}  // namespace rpctest
