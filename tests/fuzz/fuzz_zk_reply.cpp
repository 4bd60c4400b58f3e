// The ZooKeeper client's reading of what a server sends: the handshake reply,
// the replies of every request kind, pings and watch notifications, fed to
// the real client through a socket pair (the client's dialer is replaced; no
// port is opened).
//
// For each input the target plays the server: it reads the handshake and
// answers it (well-formed, or with fuzzed bytes), lets the client send a
// Get, a Children and a ChildrenW request at once, then writes the input's packets,
// and at last answers the client's close request and shuts its end. Each
// packet of the input is one byte of kind, two of length and that many
// bytes; by kind it becomes a reply to one of the three requests (fuzzed
// record after the request id), a watch event or a ping with a fuzzed rest,
// a fuzzed packet body, bytes written with no framing at all, or a
// well-formed reply or watch event built from the bytes.
//
// Beyond "no crash, no hang, no leak": every request returns once the client
// is closed; a request that succeeds carries exactly the record of the first
// reply sent for it, and that reply had no error; a ChildrenW that succeeds
// has a watch.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "quillon/utils/zookeeper/zk/conn.h"
#include "quillon/utils/zookeeper/zk/jute.h"
#include "quillon/utils/zookeeper/zk/records.h"
#include "quillon/utils/zookeeper/zk/tcp.h"

namespace zk = quillon::zk;

namespace {

using Clock = std::chrono::steady_clock;

// The client's end of the pair the next dial hands out (-1: none).
std::atomic<int> nextClientFd{-1};

// Reads the input from the front.
class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, n_);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    n_ -= n;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// The server's end of the pair, non-blocking, every wait bounded.
class ServerEnd {
 public:
  explicit ServerEnd(int fd) : fd_(fd) {}
  ~ServerEnd() { ::close(fd_); }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait(POLLOUT, Clock::now() + std::chrono::seconds(5))) return false;
    }
    return true;
  }
  bool WritePacket(const std::string& body) {
    std::string framed(4, '\0');
    zk::PutUint32(reinterpret_cast<uint8_t*>(framed.data()), static_cast<uint32_t>(body.size()));
    return Write(framed + body);
  }
  // One packet of the client, or nothing once it closed or by the deadline.
  std::optional<std::string> ReadPacket(Clock::time_point deadline) {
    uint8_t len[4];
    if (!readFull(len, 4, deadline)) return std::nullopt;
    uint32_t n = zk::GetUint32(len);
    if (n > (16u << 20)) return std::nullopt;
    std::string body(n, '\0');
    if (!readFull(reinterpret_cast<uint8_t*>(body.data()), n, deadline)) return std::nullopt;
    return body;
  }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  bool readFull(uint8_t* p, size_t n, Clock::time_point deadline) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(fd_, p + done, n - done, 0);
      if (r > 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) return false;
      if (errno != EAGAIN && errno != EINTR) return false;
      if (!wait(POLLIN, deadline)) return false;
    }
    return true;
  }
  int fd_;
};

std::string Encode(const zk::Record& r) {
  std::vector<uint8_t> buf(1 << 16);
  zk::Encoder e(buf.data(), buf.size());
  r.Encode(e);
  if (!e.error().ok()) fuzz::FuzzFail("the target's own record does not fit");
  return std::string(reinterpret_cast<const char*>(buf.data()), e.size());
}

std::string Int32(int32_t v) {
  std::string s(4, '\0');
  zk::PutUint32(reinterpret_cast<uint8_t*>(s.data()), static_cast<uint32_t>(v));
  return s;
}

// The request id and the operation of a client packet.
std::optional<zk::requestHeader> Header(const std::string& body) {
  zk::Decoder d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  zk::requestHeader h;
  h.Decode(d);
  if (!d.error().ok()) return std::nullopt;
  return h;
}

enum Op { kGet, kChildren, kChildrenW, kOps };

struct Outcome {
  common::Error err;
  std::string data;
  std::vector<std::string> children;
  bool hasWatch = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zk::SetDialForTest(
      [](const std::string& address, std::chrono::nanoseconds, std::shared_ptr<zk::TcpConn>* out) {
        int fd = nextClientFd.exchange(-1);
        if (fd < 0) return common::Error("dial tcp " + address + ": no server left");
        *out = std::make_shared<zk::TcpConn>(fd, address);
        return common::Error();
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    fuzz::FuzzFail("socketpair");
  }
  nextClientFd.store(fds[0]);
  ServerEnd server(fds[1]);

  zk::ConnectResult c = zk::Connect({"127.0.0.1:2181"}, std::chrono::seconds(30));
  fuzz::FuzzCheck(c.err.ok(), "Connect failed");
  auto soon = [] { return Clock::now() + std::chrono::seconds(5); };

  bool alive = server.ReadPacket(soon()).has_value();  // the handshake request
  const uint8_t mode = in.Byte();
  if (alive) {
    if (mode & 1) {
      size_t n = in.Byte();
      alive = server.WritePacket(in.Bytes(n));
    } else {
      zk::connectResponse r;
      r.TimeOut = 10000 + in.Byte() * 100;
      r.SessionID = 1 + in.Byte();
      r.Passwd = std::string(16, 'p');
      alive = server.WritePacket(Encode(r));
    }
  }

  // The three requests at once; their ids are told apart by their paths.
  std::array<Outcome, kOps> outcomes;
  std::array<int32_t, kOps> xids{-100, -100, -100};
  std::vector<std::thread> callers;
  for (int op = 0; op < kOps; ++op) {
    callers.emplace_back([&, op] {
      Outcome& o = outcomes[static_cast<size_t>(op)];
      if (op == kGet) {
        zk::GetResult r = c.conn->Get("/a");
        o.err = r.err;
        o.data = r.data;
      } else if (op == kChildren) {
        zk::ChildrenResult r = c.conn->Children("/b");
        o.err = r.err;
        o.children = r.children;
      } else {
        zk::ChildrenWResult r = c.conn->ChildrenW("/c");
        o.err = r.err;
        o.children = r.children;
        o.hasWatch = r.watch != nullptr;
      }
    });
  }
  for (int i = 0; i < kOps && alive; ++i) {
    auto pkt = server.ReadPacket(soon());
    auto h = pkt ? Header(*pkt) : std::nullopt;
    if (!h) {
      alive = false;
      break;
    }
    // The header (8 bytes), then the path as a 4-byte length and "/a".
    char path = pkt->size() > 13 ? (*pkt)[13] : '?';
    int op = path == 'a' ? kGet : path == 'b' ? kChildren : kChildrenW;
    xids[static_cast<size_t>(op)] = h->Xid;
  }

  // The input's packets. The first reply body sent for each request id is
  // kept, as long as the packet framing is the target's own.
  std::map<int32_t, std::string> firstReply;
  bool framed = true;
  while (alive && !in.empty()) {
    const uint8_t kind = in.Byte();
    size_t len = in.Byte();
    len |= static_cast<size_t>(in.Byte() & 0x0f) << 8;
    std::string payload = in.Bytes(len);
    std::string body;
    const int32_t target = xids[kind / 9 % kOps];
    switch (kind % 9) {
      case 0:
      case 1:
      case 2:
        body = Int32(xids[kind % 9]) + payload;
        break;
      case 3:
        body = Int32(zk::watcherEventXid) + payload;
        break;
      case 4:
        body = Int32(zk::pingXid) + payload;
        break;
      case 5:
        body = payload;
        break;
      case 6:
        framed = false;
        alive = server.Write(payload);
        continue;
      case 7: {  // a well-formed reply to one of the requests
        zk::responseHeader h;
        h.Xid = target;
        h.Zxid = 1;
        body = Encode(h);
        if (target == xids[kGet]) {
          zk::getDataResponse r;
          r.Data = payload;
          body += Encode(r);
        } else {
          zk::getChildren2Response r;
          for (size_t at = 0; at < payload.size() && r.Children.size() < 64; at += 8) {
            r.Children.push_back(payload.substr(at, 8));
          }
          body += Encode(r);
        }
        break;
      }
      case 8: {  // a well-formed notification
        zk::responseHeader h;
        h.Xid = zk::watcherEventXid;
        zk::watcherEvent e;
        e.Type = payload.empty() ? zk::EventNodeChildrenChanged : payload[0] % 5;
        e.State = 3;
        e.Path = payload.size() > 1 && (payload[1] & 1) ? "/a" : "/c";
        body = Encode(h) + Encode(e);
        break;
      }
    }
    if (framed && body.size() >= 16) {
      if (auto h = Header(body)) firstReply.emplace(h->Xid, body);
    }
    alive = server.WritePacket(body);
  }

  // Close the client: answer its close request, then end the connection.
  std::thread closer([&] { c.conn->Close(); });
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (alive) {
    auto pkt = server.ReadPacket(deadline);
    auto h = pkt ? Header(*pkt) : std::nullopt;
    if (!h) break;
    if (h->Opcode != zk::opClose) continue;
    zk::responseHeader r;
    r.Xid = h->Xid;
    server.WritePacket(Encode(r));
    break;
  }
  server.Shutdown();
  closer.join();
  for (auto& t : callers) t.join();
  while (c.events->Recv()) {
  }
  // The client's task lets go of it right after closing the event stream;
  // wait for that, so that nothing of this input stays allocated (libFuzzer
  // runs a slow leak check after any input that ends with more allocations
  // than it began with).
  std::weak_ptr<zk::Conn> gone = c.conn;
  c.conn.reset();
  c.events.reset();
  for (int i = 0; i < 5000 && !gone.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int left = nextClientFd.exchange(-1);
  if (left >= 0) ::close(left);

  // What each request returned against what was sent for it.
  for (int op = 0; op < kOps; ++op) {
    const Outcome& o = outcomes[static_cast<size_t>(op)];
    if (!o.err.ok()) continue;
    if (op == kChildrenW) fuzz::FuzzCheck(o.hasWatch, "a ChildrenW succeeded without a watch");
    if (!framed) continue;
    auto it = firstReply.find(xids[static_cast<size_t>(op)]);
    fuzz::FuzzCheck(it != firstReply.end(), "a request succeeded without a reply");
    const std::string& body = it->second;
    zk::Decoder d(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    zk::responseHeader h;
    h.Decode(d);
    fuzz::FuzzCheck(h.Err == 0, "a request succeeded on a reply with an error");
    if (op == kGet) {
      zk::getDataResponse r;
      r.Decode(d);
      fuzz::FuzzCheck(d.error().ok() && r.Data == o.data, "Get returned other data");
    } else {
      zk::getChildren2Response r;
      r.Decode(d);
      fuzz::FuzzCheck(d.error().ok() && r.Children == o.children,
                      "a children request returned other children");
    }
  }
  return 0;
}
