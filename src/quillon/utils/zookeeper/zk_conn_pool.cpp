#include "quillon/utils/zookeeper/zk_conn_pool.h"

#include <chrono>
#include <map>

#include "common/base/thread_annotations.h"
#include "quillon/log/log.h"

namespace quillon::zookeeper {

// Never destroyed: tasks may use them while the process exits.
const common::Error& ErrInvalidServers = *new common::Error("invalid connect string");
const common::Error& ErrConnect = *new common::Error("can not connect remote servers");

namespace {

constexpr std::chrono::seconds kSessionTimeout(4);

const common::Error& kInvalidPath = *new common::Error("Invalid Path");

struct Pool {
  common::Mutex mu;  // ZkConnPoolMu
  std::map<std::string, ZkConn> conns AGENT_GUARDED_BY(mu);
};

Pool& pool() {
  static Pool& p = *new Pool;
  return p;
}

// Every "," splits, so an empty item stays in the list and the client
// refuses it.
std::vector<std::string> splitServers(const std::string& connstr) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = connstr.find(',', from);
    out.push_back(connstr.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The list as the log lines show it: "[a b]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

common::Result<ZkConn> initZkConn(const std::string& connstr) {
  if (connstr.empty()) {
    log::ERRORF("Connect zk server failed:%s", ErrInvalidServers);
    return ErrInvalidServers;
  }
  std::vector<std::string> servers = splitServers(connstr);
  zk::ConnectResult r = zk::Connect(servers, kSessionTimeout);
  if (!r.err.ok()) {
    log::ERRORF("Connect zk servers %s failed:%s", listText(servers), ErrInvalidServers);
    return ErrInvalidServers;
  }
  // The stream ends when the client has made its pass without a session.
  // The state is looked at too, so that a session event lost to a full
  // stream cannot leave the wait hanging on a live session.
  while (auto ev = r.events->Recv()) {
    if (ev->State == zk::StateHasSession || r.conn->State() == zk::StateHasSession) {
      return ZkConn{connstr, r.conn};
    }
  }
  log::ERRORF("Connect zk Servers %s failed:%s", listText(servers), ErrConnect);
  return ErrConnect;
}

}  // namespace

common::Result<ZkConn> GetZkInstance(const std::string& connstr) {
  Pool& p = pool();
  common::MutexLock lock(p.mu);
  auto it = p.conns.find(connstr);
  if (it != p.conns.end()) {
    if (it->second.conn->State() == zk::StateHasSession) return it->second;
    it->second.conn->Close();
    p.conns.erase(it);
  }
  common::Result<ZkConn> made = initZkConn(connstr);
  if (!made.ok()) return made;
  p.conns.emplace(connstr, *made);
  return made;
}

common::Result<std::string> ZkConn::GetNode(const std::string& path) const {
  if (path.empty()) return kInvalidPath;
  zk::GetResult r = conn->Get(path);
  if (!r.err.ok()) return r.err;
  return std::move(r.data);
}

common::Result<std::vector<std::string>> ZkConn::ListChildren(const std::string& path) const {
  if (path.empty()) return kInvalidPath;
  zk::ChildrenResult r = conn->Children(path);
  if (!r.err.ok()) return r.err;
  return std::move(r.children);
}

zk::ChildrenWResult ZkConn::GetChildrenWatcher(const std::string& path) const {
  return conn->ChildrenW(path);
}

}  // namespace quillon::zookeeper
