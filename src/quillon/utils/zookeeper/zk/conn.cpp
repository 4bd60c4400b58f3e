// The connection side of the client: the connect policy, the session
// handshake, the send and receive tasks with the ping, and Close.
#include "quillon/utils/zookeeper/zk/conn.h"

#include <thread>

#include "common/base/strfmt.h"
#include "common/base/thread.h"
#include "quillon/log/stderr_logger.h"
#include "quillon/utils/zookeeper/zk/tcp.h"

namespace quillon::zk {

using quillon::log::StdPrintf;
using SteadyClock = std::chrono::steady_clock;

namespace {
const std::string kEmptyPasswd(16, '\0');
}  // namespace

Conn::Conn()
    : passwd(kEmptyPasswd),
      eventChan(std::make_shared<EventQueue>(eventChanSize)),
      buf(bufferSize) {}

ConnectResult Connect(const std::vector<std::string>& servers,
                      std::chrono::nanoseconds sessionTimeout) {
  if (servers.empty())
    return {nullptr, nullptr, common::Error("zk: server list must not be empty")};
  std::vector<std::string> srvs;
  srvs.reserve(servers.size());
  for (const std::string& s : servers) {
    srvs.push_back(s.find(':') == std::string::npos ? s + ":" + std::to_string(DefaultPort) : s);
  }
  shuffleStrings(srvs);

  std::shared_ptr<Conn> c(new Conn());
  if (common::Error e = c->hostProvider.Init(srvs); !e.ok()) return {nullptr, nullptr, e};
  c->setTimeouts(sessionTimeout);
  // The task keeps the client alive until it ends, whoever else holds it.
  common::StartThread("zk-conn", [c] { c->loop(); });
  return {c, c->eventChan, {}};
}

std::string Conn::Server() const {
  common::MutexLock lock(serverMu);
  return server;
}

void Conn::setTimeouts(std::chrono::nanoseconds sessionTimeout) {
  sessionTimeoutMs.store(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sessionTimeout).count()));
  int64_t recv = sessionTimeout.count() * 2 / 3;
  recvTimeout.store(recv);
  pingInterval.store(recv / 2);
}

void Conn::setState(::quillon::zk::State s) {
  state.store(s);
  sendEvent(Event{EventSession, s, "", {}, Server()});
}

void Conn::sendEvent(Event ev) {
  // A slow or absent reader loses events; the client never waits for it.
  eventChan->TrySend(std::move(ev));
}

void Conn::loop() {
  for (;;) {
    std::shared_ptr<TcpConn> sock;
    if (!connect(&sock).ok()) break;

    common::Error err = authenticate(*sock);
    if (err == ErrSessionExpired) {
      StdPrintf("authentication failed: %s", err);
      invalidateWatches(err);
    } else if (!err.ok()) {
      StdPrintf("authentication failed: %s", err);
      sock->Close();
    } else {
      if (logInfo) {
        StdPrintf("authenticated: id=%d, timeout=%d", sessionID.load(), sessionTimeoutMs.load());
      }
      hostProvider.Connected();
      Link link(sock);
      std::thread recv([this, &link] {
        common::SetThreadName("zk-recv");
        recvLoop(link);
      });
      // The agent registers no credentials; only the line is kept.
      if (logInfo) StdPrintf("re-submitting `%d` credentials after reconnect", 0);
      std::thread send([this, &link] {
        common::SetThreadName("zk-send");
        sendLoop(link);
      });
      sendSetWatches();
      recv.join();
      send.join();
      // Both tasks are done with the descriptor now.
      sock->Close();
    }

    setState(StateDisconnected);

    if (shouldQuit.Raised()) {
      flushRequests(ErrClosing);
      break;
    }
    // Requests that were sent get no reply any more; those still queued wait
    // for the next connection.
    flushRequests(err == ErrSessionExpired ? ErrSessionExpired : ErrConnectionClosed);
  }

  // The client is dead from here on: nothing may wait on it.
  sendChan.Close();
  flushUnsentRequests(ErrClosing);
  flushRequests(ErrClosing);
  invalidateWatches(ErrClosing);
  eventChan->Close();
}

common::Error Conn::connect(std::shared_ptr<TcpConn>* out) {
  for (;;) {
    bool retryStart;
    {
      common::MutexLock lock(serverMu);
      auto next = hostProvider.Next();
      server = next.first;
      retryStart = next.second;
    }
    setState(StateConnecting);

    if (retryStart) {
      flushUnsentRequests(ErrNoServer);
      if (shouldQuit.WaitFor(std::chrono::seconds(1))) {
        setState(StateDisconnected);
        flushUnsentRequests(ErrClosing);
        return ErrClosing;
      }
      setState(StateDisconnected);
      return ErrNoServer;
    }

    std::string addr = Server();
    std::shared_ptr<TcpConn> sock;
    common::Error err = DialServer(addr, connectTimeout, &sock);
    if (err.ok()) {
      *out = std::move(sock);
      setState(StateConnected);
      if (logInfo) StdPrintf("Connected to %s", addr);
      return {};
    }
    StdPrintf("Failed to connect to %s: %+v", addr, err);
  }
}

common::Error Conn::expireSession(TcpConn& sock) {
  sessionID.store(0);
  passwd = kEmptyPasswd;
  lastZxid.store(0);
  setState(StateExpired);
  sock.Close();
  return ErrSessionExpired;
}

common::Error Conn::authenticate(TcpConn& sock) {
  uint8_t hs[256];
  connectRequest req;
  req.ProtocolVersion = protocolVersion;
  req.LastZxidSeen = lastZxid.load();
  req.TimeOut = sessionTimeoutMs.load();
  req.SessionID = sessionID.load();
  req.Passwd = passwd;
  Encoder enc(hs + 4, sizeof hs - 4);
  req.Encode(enc);
  if (!enc.error().ok()) return enc.error();
  PutUint32(hs, static_cast<uint32_t>(enc.size()));

  auto limit = recvTimeoutDuration() * 10;
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock.SetWriteDeadline(SteadyClock::now() + limit);
  common::Error err = sock.WriteAll(hs, 4 + enc.size());
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock.SetWriteDeadline({});
  if (!err.ok()) return err;

  // The deadline covers the whole reply: a peer that sends part of it and
  // stalls must not hold the connection task.
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock.SetReadDeadline(SteadyClock::now() + limit);
  err = sock.ReadFull(hs, 4);
  if (err == ErrEOF) return expireSession(sock);  // closed without answering
  if (!err.ok()) return err;
  auto len = static_cast<int32_t>(GetUint32(hs));
  if (len < 0 || len > maxPacketSize) {
    return common::Error(common::Sprintf("zk: packet length %d out of range", len));
  }
  std::vector<uint8_t> big;
  uint8_t* body = hs;
  if (static_cast<size_t>(len) > sizeof hs) {
    big.resize(static_cast<size_t>(len));
    body = big.data();
  }
  err = sock.ReadFull(body, static_cast<size_t>(len));
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock.SetReadDeadline({});
  if (!err.ok()) return err;

  connectResponse resp;
  Decoder dec(body, static_cast<size_t>(len));
  resp.Decode(dec);
  if (!dec.error().ok()) return dec.error();
  if (resp.SessionID == 0) return expireSession(sock);

  sessionID.store(resp.SessionID);
  setTimeouts(std::chrono::milliseconds(resp.TimeOut));
  passwd = resp.Passwd;
  setState(StateHasSession);
  return {};
}

common::Error Conn::sendPing(Link& link) {
  uint8_t pkt[12];
  requestHeader h;
  h.Xid = pingXid;
  h.Opcode = opPing;
  Encoder enc(pkt + 4, sizeof pkt - 4);
  h.Encode(enc);
  PutUint32(pkt, static_cast<uint32_t>(enc.size()));
  // Fails only on a closed socket, which the next read or write reports.
  (void)link.sock->SetWriteDeadline(SteadyClock::now() + recvTimeoutDuration());
  common::Error err = link.sock->WriteAll(pkt, sizeof pkt);
  if (!err.ok()) {
    link.sock->Shutdown();
    return err;
  }
  // Fails only on a closed socket, which the next read or write reports.
  (void)link.sock->SetWriteDeadline({});
  return {};
}

void Conn::sendLoop(Link& link) {
  // A fixed-rate ticker: a late tick is sent at once, the missed ones are
  // dropped and the phase is kept.
  auto period = std::chrono::nanoseconds(pingInterval.load());
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::milliseconds(1);
  auto next = SteadyClock::now() + period;
  common::Error err;
  for (;;) {
    RequestPtr req;
    auto w = sendChan.RecvOrStop(&req, next, [&] { return link.closeChan.Raised(); });
    if (w == Chan<RequestPtr>::Wait::Stopped) break;
    if (w == Chan<RequestPtr>::Wait::Item) {
      err = sendData(link, req);
      if (!err.ok()) break;
      continue;
    }
    auto now = SteadyClock::now();
    while (next <= now) next += period;
    err = sendPing(link);
    if (!err.ok()) break;
  }
  StdPrintf("send loop terminated: err=%v", err);
  link.sock->Shutdown();
}

void Conn::recvLoop(Link& link) {
  PacketBuffer packet(bufferSize);
  TcpConn& sock = *link.sock;
  common::Error err;
  for (;;) {
    if (common::Error e = sock.SetReadDeadline(SteadyClock::now() + recvTimeoutDuration());
        !e.ok()) {
      StdPrintf("failed to set connection deadline: %v", e);
    }
    uint8_t hdr[4];
    if (common::Error e = sock.ReadFull(hdr, 4); !e.ok()) {
      err = common::Error(common::Sprintf("failed to read from connection: %v", e));
      break;
    }
    auto len = static_cast<int32_t>(GetUint32(hdr));
    if (len < 0 || len > maxPacketSize) {
      err = common::Error(common::Sprintf("zk: packet length %d out of range", len));
      break;
    }
    if (static_cast<size_t>(len) < responseHeaderSize) {
      err = common::Error(
          common::Sprintf("zk: packet length %d is shorter than a reply header", len));
      break;
    }
    if (static_cast<size_t>(len) > packet.size()) packet = PacketBuffer(static_cast<size_t>(len));
    if (common::Error e = sock.ReadFull(packet.data(), static_cast<size_t>(len)); !e.ok()) {
      err = e;
      break;
    }
    // Fails only on a closed socket, which the next read or write reports.
    (void)sock.SetReadDeadline({});
    bool closed = false;
    err = dispatch(packet.data(), static_cast<size_t>(len), &closed);
    if (!err.ok()) break;
    if (closed) {
      err = ErrEOF;
      break;
    }
  }
  StdPrintf("recv loop terminated: err=%v", err);
  link.closeChan.Raise();
  sendChan.Wake();
}

void Conn::Close() {
  shouldQuit.Raise();
  auto deadline = SteadyClock::now() + std::chrono::seconds(1);
  RequestPtr req = queueRequest(opClose, std::make_unique<emptyRecord>(),
                                std::make_unique<emptyRecord>(), nullptr, &deadline);
  if (!req) return;
  req->recvChan.RecvUntil(SteadyClock::now() + std::chrono::seconds(1));
}

}  // namespace quillon::zk
