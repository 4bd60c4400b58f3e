// An administrative ZooKeeper session: the few writes and reads that setting
// up service-instance records takes (creates with binary data or with no data
// at all, data changes, deletes, child lists and node data). The agent itself
// never writes to ZooKeeper, so none of this is part of its client; the
// record tool and the tests' set-up use it.
//
// It speaks the client protocol with the client's record encoding, one
// request at a time on a session of its own, made at the first call. The
// servers are tried in the order given (each name resolved, each of its
// addresses in turn) until one grants a session; a session lost to a server
// restart is replaced at the next call. Nodes are created persistent and open
// to everyone (world:anyone with every permission), as ZooKeeper's own shell
// creates them. One object belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::zk {
class TcpConn;
}

namespace tools::nsrecord {

class ZkAdmin {
 public:
  // `servers`: "host:port" items joined by "," (the agent's `zk` form).
  explicit ZkAdmin(std::string servers, std::chrono::seconds timeout = std::chrono::seconds(20))
      : servers_(std::move(servers)), timeout_(timeout) {}
  ~ZkAdmin();
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;

  // A persistent node. Errors are the client's values (zk::ErrNodeExists,
  // zk::ErrNoNode, ...), or the connection's.
  common::Error Create(const std::string& path, std::string_view data);
  // A node whose data is absent (written as length -1).
  common::Error CreateNoData(const std::string& path);
  // Creates the missing nodes along `path` (without data); existing ones are
  // kept.
  common::Error CreateAll(const std::string& path);
  common::Error SetData(const std::string& path, std::string_view data);
  common::Error Delete(const std::string& path);
  // The names of the children of `path`, in the server's order.
  common::Result<std::vector<std::string>> Children(const std::string& path);
  // The data of `path` (empty when absent).
  common::Result<std::string> Data(const std::string& path);
  // Ends the session (also done by the destructor).
  void Close();

 private:
  common::Error ensureSession();
  common::Error handshake(const std::string& address);
  common::Error create(const std::string& path, std::optional<std::string_view> data);
  common::Error call(int32_t opcode, const std::string& request, std::string* reply);

  std::string servers_;
  std::chrono::seconds timeout_;
  std::shared_ptr<quillon::zk::TcpConn> sock_;
  int32_t xid_ = 0;
};

}  // namespace tools::nsrecord
