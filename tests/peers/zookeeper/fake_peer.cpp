/*
 * Plays the server side of the ZooKeeper wire protocol for tests. FakeZkPeer listens on loopback
 * and gives each accepted connection its own thread, which runs the script with a PeerConn and the
 * zero-based accept index. PeerConn frames every packet with a 4-byte length written by the jute
 * helpers. Its reads run under deadlines, and it decodes connect requests and request headers,
 * skipping pings. It also writes connect responses, replies and watch events. The descriptors of
 * open connections are listed in fds_ so the destructor can shut them down. Each PeerConn removes
 * its descriptor from that list before closing it.
 */
#include "peers/zookeeper/fake_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "peers/zookeeper/loopback.h"
#include "quillon/utils/zookeeper/zk/jute.h"

namespace peers {

namespace zk = quillon::zk;
using Clock = std::chrono::steady_clock;

PeerConn::~PeerConn() { Close(); }

// Returns exactly n bytes, or nullopt on timeout, EOF or error. Every wait uses only the time left
// before one deadline.
std::optional<std::string> PeerConn::Read(size_t n, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  std::string out(n, '\0');
  size_t got = 0;
  auto deadline = Clock::now() + timeout;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, left)) return std::nullopt;
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<size_t>(r);
  }
  return out;
}

std::optional<std::string> PeerConn::ReadPacket(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto len = Read(4, timeout);
  if (!len) return std::nullopt;
  uint32_t n = zk::GetUint32(reinterpret_cast<const uint8_t*>(len->data()));
  // Lengths above 64 MiB (67108864 bytes) are refused.
  if (n > (64u << 20)) return std::nullopt;
  // The body gets the time left after the length. It is at least 1 ms, so a length read that used
  // up the budget still tries the body.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A zero-length packet is returned as empty without another read.
  if (n == 0) return std::string();
  return Read(n, std::max(left, std::chrono::milliseconds(1)));
}

bool PeerConn::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool PeerConn::WritePacket(std::string_view body) {
  std::string pkt(4, '\0');
  zk::PutUint32(reinterpret_cast<uint8_t*>(pkt.data()), static_cast<uint32_t>(body.size()));
  pkt += body;
  return Write(pkt);
}

// Reads and discards incoming data until the peer closes or errors (true) or the timeout passes
// (false).
bool PeerConn::WaitEof(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !WaitReadable(fd_, left)) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
  }
}

void PeerConn::Close() {
  if (fd_ < 0) return;
  // Runs before close, so the number leaves FakeZkPeer's list before the kernel can reuse it.
  if (release_) release_(fd_);
  ::close(fd_);
  fd_ = -1;
}

void PeerConn::Abort() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close reset the connection instead of closing it
  // gracefully.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

namespace {
template <class R>
std::string encode(const R& rec) {
  // Encodes into a 64 KiB buffer, then trims it to the encoder's length.
  std::string out(1 << 16, '\0');
  zk::Encoder enc(reinterpret_cast<uint8_t*>(out.data()), out.size());
  rec.Encode(enc);
  out.resize(enc.size());
  return out;
}
}  // namespace

std::optional<zk::connectRequest> PeerConn::ReadConnectRequest(std::chrono::milliseconds timeout) {
  auto pkt = ReadPacket(timeout);
  if (!pkt) return std::nullopt;
  zk::Decoder dec(reinterpret_cast<const uint8_t*>(pkt->data()), pkt->size());
  zk::connectRequest req;
  req.Decode(dec);
  // A packet that does not decode as a connect request gives nullopt.
  if (!dec.error().ok()) return std::nullopt;
  return req;
}

bool PeerConn::SendConnectResponse(int32_t timeOutMs, int64_t sessionId, const std::string& passwd,
                                   bool withReadOnlyFlag) {
  zk::connectResponse r;
  r.ProtocolVersion = 0;
  r.TimeOut = timeOutMs;
  r.SessionID = sessionId;
  r.Passwd = passwd;
  std::string body = encode(r);
  // Appends a read-only flag byte of zero after the encoded response when asked.
  if (withReadOnlyFlag) body.push_back('\0');
  return WritePacket(body);
}

bool PeerConn::Handshake(int32_t timeOutMs, int64_t sessionId) {
  return ReadConnectRequest().has_value() && SendConnectResponse(timeOutMs, sessionId);
}

std::optional<PeerConn::Request> PeerConn::ReadRequest(std::chrono::milliseconds timeout,
                                                       bool answerPings) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto pkt = ReadPacket(left);
    // Shorter than the 8-byte request header (Xid and Opcode) counts as failure.
    if (!pkt || pkt->size() < 8) return std::nullopt;
    Request req;
    zk::Decoder dec(reinterpret_cast<const uint8_t*>(pkt->data()), pkt->size());
    req.hdr.Decode(dec);
    // Pings are answered with an empty reply when asked, and never returned. The loop goes on
    // under the same deadline.
    if (req.hdr.Xid == zk::pingXid) {
      if (answerPings && !SendReply(zk::pingXid, 0, 0)) return std::nullopt;
      continue;
    }
    // raw rebuilds the packet as sent, length prefix included. A 20-byte packet gives a 24-byte
    // raw.
    req.body = pkt->substr(8);
    req.raw.assign(4, '\0');
    zk::PutUint32(reinterpret_cast<uint8_t*>(req.raw.data()), static_cast<uint32_t>(pkt->size()));
    req.raw += *pkt;
    return req;
  }
}

bool PeerConn::ServeUntilClose(const std::function<void(Request&)>& handler,
                               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto req = ReadRequest(left);
    if (!req) return false;
    // A close request gets an empty reply and ends serving. The result is whether that reply was
    // sent.
    if (req->hdr.Opcode == zk::opClose) return SendReply(req->hdr.Xid, 0, 0);
    if (handler) handler(*req);
  }
}

bool PeerConn::SendReply(int32_t xid, int64_t zxid, int32_t err, const zk::Record* body) {
  zk::responseHeader h;
  h.Xid = xid;
  h.Zxid = zxid;
  h.Err = err;
  std::string pkt = encode(h);
  if (body) {
    // A reply body is encoded into a 2 MiB buffer, then trimmed.
    std::string b(2 << 20, '\0');
    zk::Encoder enc(reinterpret_cast<uint8_t*>(b.data()), b.size());
    body->Encode(enc);
    b.resize(enc.size());
    pkt += b;
  }
  return WritePacket(pkt);
}

bool PeerConn::SendWatchEvent(int32_t type, int32_t state, const std::string& path) {
  zk::watcherEvent ev;
  ev.Type = type;
  ev.State = state;
  ev.Path = path;
  // Watch events carry the event xid, zxid -1 and no error.
  return SendReply(zk::watcherEventXid, -1, 0, &ev);
}

FakeZkPeer::FakeZkPeer(Script script) : script_(std::move(script)) {
  listenFd_ = ListenLoopback(0, &port_);
  // Started even if listening failed. accept4 then fails and the loop returns.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeZkPeer::~FakeZkPeer() {
  stop_.store(true);
  // Shutting down the listening socket makes a blocked accept4 fail, so the join below returns.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) {
      // Entries of -1 belong to connections already closed by their PeerConn.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // scripts_ is read without the lock because the acceptor is joined and adds no more threads.
  for (auto& t : scripts_) t.join();
}

std::string FakeZkPeer::address() const { return LoopbackAddress(port_); }

bool FakeZkPeer::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // accepted_ is raised under mu_ and cv_ is notified after it, so this wait cannot miss an
  // accept.
  return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

void FakeZkPeer::acceptLoop() {
  while (!stop_.load()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried. Any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted while stopping is closed instead of served.
    if (stop_.load()) {
      ::close(fd);
      return;
    }
    int index = accepted_.fetch_add(1);
    fds_.push_back(fd);
    scripts_.emplace_back([this, fd, index] {
      // The descriptor leaves the destructor's shutdown list before it is
      // closed, so that list never names a reused number.
      PeerConn conn(fd, [this](int f) {
        std::lock_guard<std::mutex> l(mu_);
        for (int& x : fds_) {
          if (x == f) x = -1;
        }
      });
      // When the script returns, conn is destroyed and closes the descriptor through the release
      // callback.
      script_(conn, index);
    });
    cv_.notify_all();
  }
}

}  // namespace peers
