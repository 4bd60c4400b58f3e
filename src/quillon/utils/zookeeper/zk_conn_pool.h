// The ZooKeeper connection pool: one client connection per connect string,
// handed out only while it has its session.
//
// `GetZkInstance` returns the pooled connection of a connect string (the text
// exactly as the caller passes it: "host:port" items joined by ","). A
// connection found without its session (still connecting, disconnected,
// expired, or a client that gave up) is closed and replaced in the same call;
// a new one is made with a session time-out of 4 s and handed out once the
// server granted its session. The whole call runs under the pool's mutex, so
// callers are served one at a time; a creation that fails takes one pass of
// the client over the servers (each dialled once, then 1 s) and stores
// nothing. Entries are never dropped otherwise.
//
// A `ZkConn` is a handle: copies share the client, which takes requests from
// any number of threads. A handle kept after the pool replaced its client
// gets zk::ErrClosing from every request. `GetNode`, `ListChildren` and
// `GetChildrenWatcher` take no pool lock.
//
// Lock order: the pool's mutex before the client's own locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "quillon/utils/zookeeper/zk/conn.h"

namespace quillon::zookeeper {

// The connect string is empty, or the client refused its server list (an item
// that is not a host with an optional port, or a host that does not resolve):
// "invalid connect string".
extern const common::Error& ErrInvalidServers;
// The client gave up before a session was established: "can not connect
// remote servers".
extern const common::Error& ErrConnect;

struct ZkConn {
  std::string cstr;
  std::shared_ptr<zk::Conn> conn;

  // The node's data; an empty path fails with "Invalid Path" without
  // contacting ZooKeeper, the client's errors are passed on.
  common::Result<std::string> GetNode(const std::string& path) const;
  // The child names in the server's order, without a watch; "Invalid Path"
  // for an empty path.
  common::Result<std::vector<std::string>> ListChildren(const std::string& path) const;
  // The children with a one-shot watch on them (the client checks the path).
  zk::ChildrenWResult GetChildrenWatcher(const std::string& path) const;
};

common::Result<ZkConn> GetZkInstance(const std::string& connstr);

}  // namespace quillon::zookeeper
