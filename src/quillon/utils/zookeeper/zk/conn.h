// The agent's ZooKeeper client connection.
//
// `Connect` makes a client for a list of servers and returns at once with the
// client and its event stream; the client's own connection task dials the
// servers, keeps a session with pings and re-registers its watches when it
// reconnects within the session. The connect policy is one pass: a new client
// tries every server once and, after losing a connection, each other server
// once; when the pass comes back to its start the client gives up for good
// (its event stream closes). A caller then makes a new client.
//
// The requests (`Children`, `ChildrenW`, `Get`) may be called from any number
// of threads at once. Each waits for its reply without a time limit; it ends
// with the reply or with the error of what ended it: ErrConnectionClosed (the
// connection ended after the request was sent), ErrSessionExpired, ErrNoServer
// (the pass ended while the request waited to be sent) or ErrClosing (the
// client ended or was closed). Once the client has ended, every request fails
// at once with ErrClosing. A path that `validatePath` refuses fails with
// ErrInvalidPath and never reaches the server.
//
// The event stream holds up to 6 events: one for each state the client enters
// (type EventSession) and one for each watch notification. Nothing ever waits
// for its reader: an event that finds the stream full is dropped.
//
// `Close` may be called once, from any thread, also while holding a lock of
// the caller's: it asks the server to end the session and waits at most 1 s.
//
// Connection messages go to the standard-error logger.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"
#include "quillon/utils/zookeeper/zk/chan.h"
#include "quillon/utils/zookeeper/zk/errors.h"
#include "quillon/utils/zookeeper/zk/host_provider.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/types.h"
#include "quillon/utils/zookeeper/zk/watches.h"

namespace quillon::zk {

class Conn;
class TcpConn;

// The event stream of a client, and the one-shot queue of a watch.
using EventQueue = Chan<Event>;

struct ConnectResult {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<EventQueue> events;
  common::Error err;
};

struct ChildrenResult {
  std::vector<std::string> children;
  zk::Stat stat;
  common::Error err;
};

struct ChildrenWResult {
  std::vector<std::string> children;
  zk::Stat stat;
  // Receives one event when the watch fires or is cancelled, then closes.
  // Null when err is set.
  std::shared_ptr<EventQueue> watch;
  common::Error err;
};

struct GetResult {
  std::string data;
  zk::Stat stat;
  common::Error err;
};

// `servers`: "host" or "host:port" items (port 2181 by default). Fails when
// the list is empty or an item cannot be split or resolved; no task is
// started then.
ConnectResult Connect(const std::vector<std::string>& servers,
                      std::chrono::nanoseconds sessionTimeout);

// The reply that a waiting caller receives.
struct Response {
  int64_t zxid = 0;
  common::Error err;
};

// One operation on its way through the client.
struct Request {
  int32_t xid = 0;
  int32_t opcode = 0;
  std::unique_ptr<Record> pkt;
  std::unique_ptr<Record> recvStruct;
  // Runs on the receive task with the reply header and the outcome, before
  // the reply is delivered.
  std::function<void(const responseHeader&, const common::Error&)> recvFunc;
  Chan<Response> recvChan{1};
  std::atomic<bool> answered{false};
};
using RequestPtr = std::shared_ptr<Request>;

// A request id from a client's counter: 1, 2, ... 2147483647, then 0, 1, ...
int32_t nextXid(std::atomic<uint32_t>& counter);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ::quillon::zk::State State() const { return static_cast<::quillon::zk::State>(state.load()); }
  // The server of the current or last attempt.
  std::string Server() const AGENT_EXCLUDES(serverMu);
  // The current session id; 0 while there is none.
  int64_t SessionID() const { return sessionID.load(); }

  void Close();

  ChildrenResult Children(const std::string& path);
  ChildrenWResult ChildrenW(const std::string& path);
  GetResult Get(const std::string& path);

 private:
  friend ConnectResult Connect(const std::vector<std::string>&, std::chrono::nanoseconds);
  using WatchTable = std::map<watchPathType, std::vector<std::shared_ptr<EventQueue>>>;
  using Hook = std::function<void(const responseHeader&, const common::Error&)>;
  // One established TCP connection, shared by its send and receive tasks.
  struct Link {
    explicit Link(std::shared_ptr<TcpConn> s) : sock(std::move(s)) {}
    std::shared_ptr<TcpConn> sock;
    // Raised when the receive task of this connection ends.
    Signal closeChan;
  };

  Conn();

  // Connection and session.
  void loop();
  common::Error connect(std::shared_ptr<TcpConn>* out);
  common::Error authenticate(TcpConn& sock);
  common::Error expireSession(TcpConn& sock);
  void sendLoop(Link& link);
  void recvLoop(Link& link);
  common::Error sendPing(Link& link);
  void setTimeouts(std::chrono::nanoseconds sessionTimeout);
  void setState(::quillon::zk::State s);
  void sendEvent(Event ev);
  std::chrono::nanoseconds recvTimeoutDuration() const {
    return std::chrono::nanoseconds(recvTimeout.load());
  }

  // Requests and watches.
  RequestPtr queueRequest(int32_t opcode, std::unique_ptr<Record> pkt, std::unique_ptr<Record> recv,
                          Hook hook, const Chan<RequestPtr>::Clock::time_point* deadline = nullptr);
  RequestPtr request(int32_t opcode, std::unique_ptr<Record> pkt, std::unique_ptr<Record> recv,
                     Hook hook, Response* resp);
  common::Error sendData(Link& link, const RequestPtr& req) AGENT_EXCLUDES(requestsLock);
  common::Error dispatch(const uint8_t* p, size_t n, bool* closed) AGENT_EXCLUDES(requestsLock);
  void deliverWatchEvent(const watcherEvent& we) AGENT_EXCLUDES(watchersLock);
  std::shared_ptr<EventQueue> addWatcher(const std::string& path, watchType kind)
      AGENT_EXCLUDES(watchersLock);
  void invalidateWatches(const common::Error& cause) AGENT_EXCLUDES(watchersLock);
  void flushRequests(const common::Error& cause) AGENT_EXCLUDES(requestsLock);
  void flushUnsentRequests(const common::Error& cause);
  void sendSetWatches() AGENT_EXCLUDES(watchersLock);

  std::atomic<int64_t> lastZxid{0};
  std::atomic<int64_t> sessionID{0};
  std::atomic<int32_t> state{StateDisconnected};
  std::atomic<uint32_t> xid{0};
  std::atomic<int32_t> sessionTimeoutMs{0};
  std::string passwd;  // the connection task's alone
  DNSHostProvider hostProvider;
  mutable common::Mutex serverMu;
  std::string server AGENT_GUARDED_BY(serverMu);
  std::shared_ptr<EventQueue> eventChan;
  Signal shouldQuit;
  std::atomic<int64_t> pingInterval{0};  // nanoseconds
  std::atomic<int64_t> recvTimeout{0};   // nanoseconds
  const std::chrono::nanoseconds connectTimeout = std::chrono::seconds(1);
  Chan<RequestPtr> sendChan{sendChanSize};
  common::Mutex requestsLock;
  std::map<int32_t, RequestPtr> requests AGENT_GUARDED_BY(requestsLock);
  common::Mutex watchersLock;
  WatchTable watchers AGENT_GUARDED_BY(watchersLock);
  const bool logInfo = true;
  PacketBuffer buf;  // the send task's alone
};

}  // namespace quillon::zk
