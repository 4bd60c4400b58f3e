#include "tools/nsrecord/zk_admin.h"

#include <poll.h>

#include <cerrno>

#include "quillon/utils/zookeeper/zk/errors.h"
#include "quillon/utils/zookeeper/zk/jute.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/tcp.h"

namespace tools::nsrecord {

namespace zk = quillon::zk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t opCreate = 1;
constexpr int32_t opDelete = 2;
constexpr int32_t opSetData = 5;
constexpr std::chrono::seconds kDialTimeout(5);
// A reply holds at most one node's data (ZooKeeper's limit is 1 MiB) or one
// child list.
constexpr uint32_t kMaxReply = 64u << 20;

// Builds a record's bytes with the client's encoder.
class Writer {
 public:
  Writer() : buf_(1 << 20), enc_(buf_.data(), buf_.size()) {}
  zk::Encoder& enc() { return enc_; }
  std::string str() const {
    return std::string(reinterpret_cast<const char*>(buf_.data()), enc_.size());
  }

 private:
  std::vector<uint8_t> buf_;
  zk::Encoder enc_;
};

// True when the socket has something to read or was closed by the peer.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The items of a server list, as the agent's client splits it.
std::vector<std::string> serverItems(const std::string& servers) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t comma = servers.find(',', from);
    std::string item = servers.substr(from, comma == std::string::npos ? comma : comma - from);
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

}  // namespace

ZkAdmin::~ZkAdmin() { Close(); }

common::Error ZkAdmin::handshake(const std::string& address) {
  std::shared_ptr<zk::TcpConn> sock;
  if (common::Error e = zk::TcpConn::Dial(address, kDialTimeout, &sock); !e.ok()) return e;
  zk::connectRequest req;
  req.TimeOut = 30000;
  req.Passwd = std::string(16, '\0');
  Writer w;
  req.Encode(w.enc());
  std::string body = w.str();
  uint8_t len[4];
  zk::PutUint32(len, static_cast<uint32_t>(body.size()));
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock->SetWriteDeadline(Clock::now() + timeout_);
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock->SetReadDeadline(Clock::now() + timeout_);
  if (common::Error e = sock->WriteAll(len, 4); !e.ok()) return e;
  if (common::Error e = sock->WriteAll(body.data(), body.size()); !e.ok()) return e;
  if (common::Error e = sock->ReadFull(len, 4); !e.ok()) return e;
  uint32_t n = zk::GetUint32(len);
  if (n > 4096) return common::Error("zk admin: connect reply too long");
  std::vector<uint8_t> reply(n);
  if (common::Error e = sock->ReadFull(reply.data(), n); !e.ok()) return e;
  zk::connectResponse resp;
  zk::Decoder dec(reply.data(), reply.size());
  resp.Decode(dec);
  if (!dec.error().ok()) return dec.error();
  if (resp.SessionID == 0) return zk::ErrSessionExpired;
  sock_ = std::move(sock);
  return {};
}

common::Error ZkAdmin::ensureSession() {
  // The admin never leaves a reply unread: a readable socket means the
  // server has gone (restart), so a new session is made.
  if (sock_ && !readable(sock_->fd())) return {};
  sock_.reset();
  std::vector<std::string> items = serverItems(servers_);
  if (items.empty()) return common::Error("no ZooKeeper server given");
  common::Error last;
  for (const std::string& item : items) {
    std::string host, port;
    if (common::Error e = zk::SplitHostPort(item, &host, &port); !e.ok()) return e;
    std::vector<std::string> addrs;
    if (common::Error e = zk::LookupHost(host, &addrs); !e.ok()) {
      last = common::Error("lookup " + host + ": " + e.message());
      continue;
    }
    for (const std::string& a : addrs) {
      last = handshake(zk::JoinHostPort(a, port));
      if (last.ok()) return {};
    }
  }
  return last;
}

common::Error ZkAdmin::call(int32_t opcode, const std::string& request, std::string* reply) {
  if (common::Error e = ensureSession(); !e.ok()) return e;
  zk::requestHeader h;
  h.Xid = ++xid_;
  h.Opcode = opcode;
  Writer w;
  h.Encode(w.enc());
  std::string pkt = w.str() + request;
  uint8_t len[4];
  zk::PutUint32(len, static_cast<uint32_t>(pkt.size()));
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock_->SetWriteDeadline(Clock::now() + timeout_);
  // Fails only on a closed socket, which the next read or write reports.
  (void)sock_->SetReadDeadline(Clock::now() + timeout_);
  common::Error err = sock_->WriteAll(len, 4);
  if (err.ok()) err = sock_->WriteAll(pkt.data(), pkt.size());
  for (;;) {
    if (!err.ok()) break;
    err = sock_->ReadFull(len, 4);
    if (!err.ok()) break;
    uint32_t n = zk::GetUint32(len);
    if (n < zk::responseHeaderSize || n > kMaxReply) {
      err = common::Error("zk admin: bad reply length");
      break;
    }
    std::vector<uint8_t> buf(n);
    err = sock_->ReadFull(buf.data(), n);
    if (!err.ok()) break;
    zk::Decoder dec(buf.data(), buf.size());
    zk::responseHeader rh;
    rh.Decode(dec);
    if (rh.Xid != h.Xid) continue;  // a notification or a stray reply
    if (rh.Err != 0) return zk::errCodeToError(rh.Err);
    if (reply)
      reply->assign(reinterpret_cast<const char*>(buf.data()) + zk::responseHeaderSize,
                    n - zk::responseHeaderSize);
    return {};
  }
  sock_.reset();
  return err;
}

common::Error ZkAdmin::create(const std::string& path, std::optional<std::string_view> data) {
  Writer w;
  zk::Encoder& e = w.enc();
  e.String(path);
  if (data) {
    e.Buffer(*data);
  } else {
    e.AbsentBuffer();
  }
  // One ACL: everything for world:anyone.
  e.Int(1);
  e.Int(31);
  e.String("world");
  e.String("anyone");
  e.Int(0);  // persistent
  if (!e.error().ok()) return e.error();
  return call(opCreate, w.str(), nullptr);
}

common::Error ZkAdmin::Create(const std::string& path, std::string_view data) {
  return create(path, data);
}

common::Error ZkAdmin::CreateNoData(const std::string& path) { return create(path, std::nullopt); }

common::Error ZkAdmin::CreateAll(const std::string& path) {
  for (size_t i = path.find('/', 1);; i = path.find('/', i + 1)) {
    std::string part = path.substr(0, i);
    common::Error e = create(part, std::nullopt);
    if (!e.ok() && e != zk::ErrNodeExists) return e;
    if (i == std::string::npos) return {};
  }
}

common::Error ZkAdmin::SetData(const std::string& path, std::string_view data) {
  Writer w;
  w.enc().String(path);
  w.enc().Buffer(data);
  w.enc().Int(-1);  // any version
  return call(opSetData, w.str(), nullptr);
}

common::Error ZkAdmin::Delete(const std::string& path) {
  Writer w;
  w.enc().String(path);
  w.enc().Int(-1);
  return call(opDelete, w.str(), nullptr);
}

common::Result<std::vector<std::string>> ZkAdmin::Children(const std::string& path) {
  zk::getChildren2Request req;
  req.Path = path;
  Writer w;
  req.Encode(w.enc());
  std::string reply;
  if (common::Error e = call(zk::opGetChildren2, w.str(), &reply); !e.ok()) return e;
  zk::getChildren2Response rsp;
  zk::Decoder dec(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  rsp.Decode(dec);
  if (!dec.error().ok()) return dec.error();
  return rsp.Children;
}

common::Result<std::string> ZkAdmin::Data(const std::string& path) {
  zk::getDataRequest req;
  req.Path = path;
  Writer w;
  req.Encode(w.enc());
  std::string reply;
  if (common::Error e = call(zk::opGetData, w.str(), &reply); !e.ok()) return e;
  zk::getDataResponse rsp;
  zk::Decoder dec(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  rsp.Decode(dec);
  if (!dec.error().ok()) return dec.error();
  return rsp.Data;
}

void ZkAdmin::Close() {
  if (!sock_) return;
  zk::requestHeader h;
  h.Xid = ++xid_;
  h.Opcode = zk::opClose;
  Writer w;
  h.Encode(w.enc());
  std::string pkt = w.str();
  uint8_t len[4];
  zk::PutUint32(len, static_cast<uint32_t>(pkt.size()));
  // Fail only on a closed socket, which the next read or write reports.
  (void)sock_->SetWriteDeadline(Clock::now() + std::chrono::seconds(2));
  (void)sock_->SetReadDeadline(Clock::now() + std::chrono::seconds(2));
  if (sock_->WriteAll(len, 4).ok() && sock_->WriteAll(pkt.data(), pkt.size()).ok()) {
    uint8_t buf[64];
    // The reply only tells that the server took the close; either way the
    // socket goes.
    (void)sock_->ReadFull(buf, 4);
  }
  sock_.reset();
}

}  // namespace tools::nsrecord
