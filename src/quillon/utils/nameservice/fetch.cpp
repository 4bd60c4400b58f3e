// The two fetches of a name and the watcher task of the watched one.
#include <thread>

#include "common/base/strfmt.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/name_container.h"
#include "quillon/utils/nameservice/reconnect.h"
#include "quillon/utils/zookeeper/zk/errors.h"

namespace quillon::nameservice {

namespace {

using zookeeper::ZkConn;

// Errors that say the connection, not the node, failed: a record read that
// ends in one of them proves nothing about the child, so the fetch fails and
// the name keeps its list instead of losing instances that still run.
bool connectionLost(const common::Error& err) {
  return err == zk::ErrConnectionClosed || err == zk::ErrNoServer || err == zk::ErrClosing ||
         err == zk::ErrSessionExpired;
}

std::string eventText(const zk::Event& ev) {
  return common::Sprintf("{Type:%s State:%s Path:%s Err:%v Server:%s}", zk::ToString(ev.Type),
                         zk::ToString(ev.State), ev.Path, ev.Err, ev.Server);
}

// The records of the children, in the server's order. `logRead` and
// `logParse` write the line of a child that is skipped.
struct Children {
  std::vector<std::string> paths;
  std::vector<NameNodeContent> nodes;
};

template <class LogRead, class LogParse>
common::Error readChildren(const ZkConn& conn, const std::string& fullName,
                           const std::vector<std::string>& children, Children* out, LogRead logRead,
                           LogParse logParse) {
  for (const std::string& child : children) {
    std::string path = fullName + "/" + child;
    common::Result<std::string> data = conn.GetNode(path);
    if (!data.ok()) {
      logRead(path, data.error());
      if (connectionLost(data.error())) return data.error();
      continue;
    }
    common::Result<NameNodeContent> node = DecodeNameNodeContent(*data);
    if (!node.ok()) {
      logParse(path, node.error());
      continue;
    }
    out->paths.push_back(std::move(path));
    out->nodes.push_back(std::move(*node));
  }
  return {};
}

// Waits for the one event of the watch, then fetches again. A fetch that set
// its watch starts the next watcher even when it fails; one that could not
// set a watch ends the chain of the name (the name refresh repairs it).
void watchName(NameContainer* nc, std::shared_ptr<zk::EventQueue> watch, std::string connStr,
               std::string shortName, std::string fullName) {
  std::optional<zk::Event> ev = watch->Recv();
  // A queue closed without its event was dropped as a cancellation would be.
  zk::Event e = ev ? *ev : zk::Event{zk::EventNotWatching, zk::StateDisconnected, fullName, {}, {}};
  log::INFO("cat watcher", eventText(e));
  if (e.Type == zk::EventNotWatching && e.State == zk::StateDisconnected) reConnect(connStr);
  // The fetch logs its own failure; the name refresh repairs the list.
  (void)nc->FetchZkName(connStr, shortName, fullName);
}

}  // namespace

common::Error NameContainer::FetchZkName(const std::string& connStr, const std::string& shortName,
                                         const std::string& fullName) {
  ZkConn conn;
  common::Result<ZkConn> got = zookeeper::GetZkInstance(connStr);
  if (got.ok()) {
    conn = *got;
  } else {
    log::ERRORF("get zk instance fail:%s", got.error());
    if (got.error() != zookeeper::ErrConnect) return got.error();
    conn = reConnect(connStr);
  }

  zk::ChildrenWResult cw = conn.GetChildrenWatcher(fullName);
  if (!cw.err.ok()) {
    log::ERRORF("get children %s instance fail:%s", fullName, cw.err);
    if (cw.err != zk::ErrConnectionClosed) return cw.err;
    conn = reConnect(connStr);
    cw = conn.GetChildrenWatcher(fullName);
    if (!cw.err.ok()) return cw.err;
  }

  Children found;
  common::Error err = readChildren(
      conn, fullName, cw.children, &found,
      [](const std::string&, const common::Error& e) { log::ERRORF("get child data fail:%s", e); },
      [](const std::string& path, const common::Error& e) {
        log::ERRORF("parse name node[%s]'s content fail:%s", path, e);
      });
  // The watch is set even when the records could not be read: its watcher
  // must run either way, or the name would change only at the next refresh.
  // On a lost connection the name keeps its list until the watch fires.
  if (err.ok()) SetNameBatch(shortName, found.paths, found.nodes);
  std::thread(watchName, this, cw.watch, connStr, shortName, fullName).detach();
  return err;
}

common::Error NameContainer::FetchZkListName(const std::string& connStr,
                                             const std::string& shortName,
                                             const std::string& fullName) {
  common::Result<ZkConn> conn = zookeeper::GetZkInstance(connStr);
  if (!conn.ok()) {
    log::ERROR("[name_container][FetchZkName] get zk instance error, connStr=", connStr);
    return conn.error();
  }
  common::Result<std::vector<std::string>> children = conn->ListChildren(fullName);
  if (!children.ok()) {
    log::ERRORF("[name_container][FetchZkName] get children %s instance error=%v", fullName,
                children.error());
    return children.error();
  }

  Children found;
  common::Error err = readChildren(
      *conn, fullName, *children, &found,
      [](const std::string& path, const common::Error& e) {
        log::ERRORF("[name_container][FetchZkName] get child data error, fullNode=%s, err=%v", path,
                    e);
      },
      [](const std::string& path, const common::Error& e) {
        log::ERRORF(
            "[name_container][FetchZkName] parse name node content error, fullNode=%s, "
            "err=%v",
            path, e);
      });
  if (!err.ok()) return err;
  SetNameBatch(shortName, found.paths, found.nodes);
  return {};
}

}  // namespace quillon::nameservice
