// The request side of the client: the operations, the life of a request from
// the request queue to its reply, the dispatch of received packets and the
// watch table.
#include <cassert>
#include <thread>

#include "common/base/strfmt.h"
#include "common/base/thread.h"
#include "quillon/log/stderr_logger.h"
#include "quillon/utils/zookeeper/zk/conn.h"
#include "quillon/utils/zookeeper/zk/path.h"
#include "quillon/utils/zookeeper/zk/tcp.h"

namespace quillon::zk {

using quillon::log::StdPrintf;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Every request is answered exactly once; its reply queue has room for that
// one reply, so delivering never waits.
void deliver(const RequestPtr& req, Response resp) {
  // exchange returns the earlier value, so the flag is set and tested in one step; two answerers
  // racing for the same request cannot both see false.
  [[maybe_unused]] bool again = req->answered.exchange(true);
  assert(!again && "a request was answered twice");
  req->recvChan.TrySend(std::move(resp));
}

}  // namespace

// Xids skip 0 on the first call and keep only the low 31 bits. Example: with the counter at
// 0x7FFFFFFF, fetch_add returns that value, adding 1 gives 0x80000000, and the mask gives 0. Xids
// therefore stay non-negative and never equal watcherEventXid or pingXid.
int32_t nextXid(std::atomic<uint32_t>& counter) {
  uint32_t v = counter.fetch_add(1) + 1;
  return static_cast<int32_t>(v & 0x7fffffffu);
}

// Returns null only when a deadline passes while the queue is still open and full. Every other
// outcome returns the request, and a request that was not queued already holds its ErrClosing
// answer.
RequestPtr Conn::queueRequest(int32_t opcode, std::unique_ptr<Record> pkt,
                              std::unique_ptr<Record> recv, Hook hook,
                              const Chan<RequestPtr>::Clock::time_point* deadline) {
  auto req = std::make_shared<Request>();
  req->xid = nextXid(xid);
  req->opcode = opcode;
  req->pkt = std::move(pkt);
  req->recvStruct = std::move(recv);
  req->recvFunc = std::move(hook);
  bool queued;
  if (deadline) {
    queued = sendChan.SendUntil(req, *deadline);
    // A closed queue makes SendUntil fail as well; that case falls through to the ErrClosing
    // answer below instead of returning null.
    if (!queued && !sendChan.Closed()) return nullptr;  // still full at the deadline
  } else {
    queued = sendChan.Send(req);
  }
  // A client whose connection task has ended takes no request.
  if (!queued) deliver(req, {-1, ErrClosing});
  return req;
}

RequestPtr Conn::request(int32_t opcode, std::unique_ptr<Record> pkt, std::unique_ptr<Record> recv,
                         Hook hook, Response* resp) {
  // No deadline is passed, so queueRequest cannot return null here. The Recv below waits for the
  // single answer: a reply from dispatch, a send failure or a flush.
  RequestPtr req = queueRequest(opcode, std::move(pkt), std::move(recv), std::move(hook));
  *resp = *req->recvChan.Recv();
  return req;
}

ChildrenResult Conn::Children(const std::string& path) {
  // A bad path returns ErrInvalidPath before anything is queued, so no request or xid is spent on
  // it.
  if (common::Error e = validatePath(path); !e.ok()) return {{}, {}, e};
  auto pkt = std::make_unique<getChildren2Request>();
  pkt->Path = path;
  pkt->Watch = false;
  Response resp;
  RequestPtr req = request(opGetChildren2, std::move(pkt), std::make_unique<getChildren2Response>(),
                           nullptr, &resp);
  if (!resp.err.ok()) return {{}, {}, resp.err};
  // The cast holds because recvStruct was created above as a getChildren2Response. After an
  // error-free reply, dispatch has decoded into it.
  auto& res = static_cast<getChildren2Response&>(*req->recvStruct);
  return {std::move(res.Children), res.Stat, {}};
}

ChildrenWResult Conn::ChildrenW(const std::string& path) {
  if (common::Error e = validatePath(path); !e.ok()) return {{}, {}, nullptr, e};
  auto pkt = std::make_unique<getChildren2Request>();
  pkt->Path = path;
  pkt->Watch = true;
  // The watch is entered by the receive task before the reply is handed
  // over, so a notification right behind the reply finds it in place.
  auto watch = std::make_shared<std::shared_ptr<EventQueue>>();
  Hook hook = [this, path, watch](const responseHeader&, const common::Error& err) {
    // On a failed reply no watch is entered and *watch stays null; the function returns the error
    // before reading it.
    if (err.ok()) *watch = addWatcher(path, watchTypeChild);
  };
  Response resp;
  RequestPtr req = request(opGetChildren2, std::move(pkt), std::make_unique<getChildren2Response>(),
                           std::move(hook), &resp);
  if (!resp.err.ok()) return {{}, {}, nullptr, resp.err};
  auto& res = static_cast<getChildren2Response&>(*req->recvStruct);
  return {std::move(res.Children), res.Stat, *watch, {}};
}

GetResult Conn::Get(const std::string& path) {
  if (common::Error e = validatePath(path); !e.ok()) return {{}, {}, e};
  auto pkt = std::make_unique<getDataRequest>();
  pkt->Path = path;
  pkt->Watch = false;
  Response resp;
  RequestPtr req =
      request(opGetData, std::move(pkt), std::make_unique<getDataResponse>(), nullptr, &resp);
  if (!resp.err.ok()) return {{}, {}, resp.err};
  auto& res = static_cast<getDataResponse&>(*req->recvStruct);
  return {std::move(res.Data), res.Stat, {}};
}

common::Error Conn::sendData(Link& link, const RequestPtr& req) {
  requestHeader hdr;
  hdr.Xid = req->xid;
  hdr.Opcode = req->opcode;
  // The first 4 bytes of buf are left for the length prefix, which is written once enc.size()
  // gives the encoded length of header and record.
  Encoder enc(buf.data() + 4, buf.size() - 4);
  hdr.Encode(enc);
  req->pkt->Encode(enc);
  if (!enc.error().ok()) {
    // An encoding failure (ErrShortBuffer when the record does not fit in buf) answers only this
    // request. Returning no error keeps the connection and the send task running.
    deliver(req, {-1, enc.error()});
    return {};
  }
  PutUint32(buf.data(), static_cast<uint32_t>(enc.size()));

  {
    common::MutexLock lock(requestsLock);
    // The entry is made under requestsLock, and only while closeChan is not raised. Registering
    // before the write lets dispatch match a reply that arrives as soon as the bytes leave.
    if (link.closeChan.Raised()) {
      deliver(req, {-1, ErrConnectionClosed});
      return ErrConnectionClosed;
    }
    requests[req->xid] = req;
  }

  // Fails only on a closed socket, which the next read or write reports.
  (void)link.sock->SetWriteDeadline(SteadyClock::now() + recvTimeoutDuration());
  common::Error err = link.sock->WriteAll(buf.data(), 4 + enc.size());
  if (!err.ok()) {
    // Out of the table first: no later bulk failure may answer it again.
    bool pending;
    {
      common::MutexLock lock(requestsLock);
      // The erase decides who answers. If dispatch or flushRequests already took the entry, they
      // have answered it, and a second deliver would trip the assert.
      pending = requests.erase(req->xid) > 0;
    }
    if (pending) deliver(req, {-1, err});
    // Shutdown wakes the receive task out of a blocked read, so both sides of the link see the
    // failure.
    link.sock->Shutdown();
    return err;
  }
  // Fails only on a closed socket, which the next read or write reports.
  (void)link.sock->SetWriteDeadline({});
  return {};
}

common::Error Conn::dispatch(const uint8_t* p, size_t n, bool* closed) {
  Decoder dec(p, n);
  responseHeader hdr;
  hdr.Decode(dec);
  // A packet shorter than the 16-byte header returns the Decoder's error to the caller. Every
  // other case below returns no error.
  if (!dec.error().ok()) return dec.error();

  if (hdr.Xid == watcherEventXid) {
    watcherEvent we;
    we.Decode(dec);
    if (!dec.error().ok()) return dec.error();
    deliverWatchEvent(we);
    return {};
  }
  if (hdr.Xid == pingXid) return {};
  // Any other negative xid is logged and dropped without failing the connection.
  if (hdr.Xid < 0) {
    StdPrintf("Xid < 0 (%d) but not ping or watcher event", hdr.Xid);
    return {};
  }

  // Only replies to the client's own requests with a positive zxid move lastZxid. sendSetWatches
  // reads it as the point the watches have seen.
  if (hdr.Zxid > 0) lastZxid.store(hdr.Zxid);
  RequestPtr req;
  {
    // Taking the entry out under the lock makes this call its only answerer. A reply that arrives
    // after a flush finds no entry and is logged below.
    common::MutexLock lock(requestsLock);
    auto it = requests.find(hdr.Xid);
    if (it != requests.end()) {
      req = std::move(it->second);
      requests.erase(it);
    }
  }
  if (!req) {
    StdPrintf("Response for unknown request with xid %d", hdr.Xid);
    return {};
  }

  common::Error err;
  if (hdr.Err != 0) {
    // When the server reports an error code, the body is not decoded, and recvStruct keeps its
    // default values.
    err = errCodeToError(hdr.Err);
  } else {
    req->recvStruct->Decode(dec);
    err = dec.error();
  }
  // The hook runs before deliver, so whatever it sets, such as ChildrenW's watch queue, is in
  // place when the waiting caller wakes.
  if (req->recvFunc) req->recvFunc(hdr, err);
  deliver(req, {hdr.Zxid, err});
  // The reply to opClose sets *closed, which tells the caller that the server has ended the
  // session.
  if (req->opcode == opClose) *closed = true;
  return {};
}

void Conn::deliverWatchEvent(const watcherEvent& we) {
  Event ev{static_cast<EventType>(we.Type),
           static_cast<::quillon::zk::State>(we.State),
           we.Path,
           {},
           ""};
  // The event goes to sendEvent first, then to the watch queues of each kind that
  // releasedWatchKinds returns for its type.
  sendEvent(ev);
  std::vector<watchType> kinds = releasedWatchKinds(we.Type);
  common::MutexLock lock(watchersLock);
  for (watchType kind : kinds) {
    auto it = watchers.find(watchPathType{we.Path, kind});
    if (it == watchers.end()) continue;
    for (const auto& q : it->second) {
      // Each watch queue gets this one event and is then closed, and the entry is erased. A later
      // event at the same path and kind finds no queue until addWatcher enters a new one.
      q->TrySend(ev);
      q->Close();
    }
    watchers.erase(it);
  }
}

std::shared_ptr<EventQueue> Conn::addWatcher(const std::string& path, watchType kind) {
  // A capacity of 1 fits the single event or EventNotWatching notice that a watch ever receives.
  auto q = std::make_shared<EventQueue>(1);
  common::MutexLock lock(watchersLock);
  watchers[watchPathType{path, kind}].push_back(q);
  return q;
}

void Conn::invalidateWatches(const common::Error& cause) {
  common::MutexLock lock(watchersLock);
  for (auto& [key, queues] : watchers) {
    for (const auto& q : queues) {
      // Each waiting watch learns that it ended through disconnection, with the cause carried in
      // the event; the table then starts empty.
      q->TrySend(Event{EventNotWatching, StateDisconnected, key.path, cause, ""});
      q->Close();
    }
  }
  watchers.clear();
}

void Conn::flushRequests(const common::Error& cause) {
  common::MutexLock lock(requestsLock);
  // Each registered request gets the cause with zxid -1. Clearing the table leaves nothing for a
  // late dispatch or for sendData's erase to answer again.
  for (auto& [id, req] : requests) deliver(req, {-1, cause});
  requests.clear();
}

void Conn::flushUnsentRequests(const common::Error& cause) {
  while (std::optional<RequestPtr> req = sendChan.TryRecv()) deliver(*req, {-1, cause});
}

void Conn::sendSetWatches() {
  std::vector<setWatchesRequest> batches;
  {
    common::MutexLock lock(watchersLock);
    if (watchers.empty()) return;
    std::vector<watchPathType> held;
    for (const auto& [key, queues] : watchers) {
      // Only keys that still hold at least one queue are sent.
      if (!queues.empty()) held.push_back(key);
    }
    // The batches are built while watchersLock is held, from the key list and lastZxid read at
    // that moment.
    batches = buildSetWatches(held, lastZxid.load());
  }
  if (batches.empty()) return;
  // request blocks until the receive task delivers the reply, so the batches are sent from their
  // own thread. self keeps the Conn alive until the thread ends. The batches go one at a time, and
  // the first failure stops the rest.
  common::StartThread(
      "zk-setwatches", [self = shared_from_this(), batches = std::move(batches)]() mutable {
        for (setWatchesRequest& b : batches) {
          Response resp;
          self->request(opSetWatches, std::make_unique<setWatchesRequest>(std::move(b)),
                        std::make_unique<emptyRecord>(), nullptr, &resp);
          if (!resp.err.ok()) {
            StdPrintf("Failed to set previous watches: %s", resp.err);
            break;
          }
        }
      });
}

}  // namespace quillon::zk
