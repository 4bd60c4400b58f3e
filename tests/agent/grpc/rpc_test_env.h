// Shared set-up of the delivery tests: captured log lines, the settings the
// calls read, name-service instances without ZooKeeper, and emptying a pool.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/grpc/pool.h"

namespace rpctest {

constexpr char kToken[] = "Tk9x2Lq7Zp";
constexpr char kIp[] = "10.1.2.3";

// Captures every log line from construction to destruction. The process
// logger writes into the build tree, never into the working directory.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // Lines containing `text`.
  std::vector<std::string> Matching(const std::string& text) const;
  std::string All() const;

 private:
  int id_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets `ip`, `transfer.addr`, `transfer.timeout` and the token.
void SetTransfer(const std::string& addr, int64_t timeout);
// The instance list of a short name ("ip:port" each; empty: no instance).
void SetInstances(const std::string& shortname, const std::vector<std::string>& addrs);
// Closes every idle connection of the pool and forgets its addresses.
void EmptyPool(agent::rpc::GrpcCache& pool);

}  // namespace rpctest
