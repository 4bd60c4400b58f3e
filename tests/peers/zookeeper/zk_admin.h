// A test-only writer of ZooKeeper nodes, for setting up what the client under
// test reads: creates (with binary data, or with no data at all), data
// changes and deletes. It speaks the same protocol with the client's record
// encoding, one request at a time on a session of its own; a session lost to
// a server restart is replaced at the next call. The agent itself never
// writes to ZooKeeper, so none of this is part of the client. One object
// belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::zk {
class TcpConn;
}

namespace peers {

class ZkAdmin {
 public:
  // `address`: "127.0.0.1:<port>".
  explicit ZkAdmin(std::string address) : address_(std::move(address)) {}
  ~ZkAdmin();
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;

  // A persistent node (world-readable and writable). Errors are the client's
  // values (zk::ErrNodeExists, zk::ErrNoNode, ...).
  common::Error Create(const std::string& path, std::string_view data);
  // A node whose data is absent (written as length -1).
  common::Error CreateNoData(const std::string& path);
  // Creates the missing nodes along `path` (without data); existing ones are
  // kept.
  common::Error CreateAll(const std::string& path);
  common::Error SetData(const std::string& path, std::string_view data);
  common::Error Delete(const std::string& path);
  // Ends the session (also done by the destructor).
  void Close();

 private:
  common::Error ensureSession();
  common::Error create(const std::string& path, std::optional<std::string_view> data);
  common::Error call(int32_t opcode, const std::string& request, std::string* reply);

  std::string address_;
  std::shared_ptr<quillon::zk::TcpConn> sock_;
  int32_t xid_ = 0;
};

}  // namespace peers
