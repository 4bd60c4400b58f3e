// A scripted stand-in for a ZooKeeper server on 127.0.0.1, for tests of the
// client's protocol handling.
//
// `FakeZkPeer` listens on a free loopback port and runs the test's script on
// its own thread for every connection it accepts (the script gets the
// connection and its index, 0 for the first). The script reads what the
// client sends and answers as it likes, byte for byte. When the script
// returns, the connection is closed. Every read has a time limit, so a script
// never hangs a test; destroying the peer wakes and joins all scripts.
//
// `PeerConn` methods are for the script's thread; `FakeZkPeer`'s accessors
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillon/utils/zookeeper/zk/records.h"

namespace peers {

using namespace std::chrono_literals;

class PeerConn {
 public:
  // `release` runs just before the descriptor is closed.
  explicit PeerConn(int fd, std::function<void(int)> release = nullptr)
      : fd_(fd), release_(std::move(release)) {}
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Exactly n bytes, or nothing on end of stream, error or time-out.
  std::optional<std::string> Read(size_t n, std::chrono::milliseconds timeout = 20s);
  // One length-prefixed packet (without its length).
  std::optional<std::string> ReadPacket(std::chrono::milliseconds timeout = 20s);
  bool Write(std::string_view bytes);
  bool WritePacket(std::string_view body);
  // True when the client ends the stream within `timeout`; bytes that arrive
  // meanwhile are skipped.
  bool WaitEof(std::chrono::milliseconds timeout = 20s);
  // Ends the connection normally (FIN) or with a reset (RST).
  void Close();
  void Abort();
  int fd() const { return fd_; }

  // Protocol helpers.
  std::optional<quillon::zk::connectRequest> ReadConnectRequest(
      std::chrono::milliseconds timeout = 20s);
  // A 36-byte connect reply, or 37 bytes with the trailing read-only flag.
  bool SendConnectResponse(int32_t timeOutMs, int64_t sessionId,
                           const std::string& passwd = std::string(16, 'p'),
                           bool withReadOnlyFlag = false);
  // ReadConnectRequest and SendConnectResponse in one.
  bool Handshake(int32_t timeOutMs, int64_t sessionId);

  struct Request {
    quillon::zk::requestHeader hdr;
    std::string body;  // the record after the header
    std::string raw;   // the whole packet, its length included
  };
  // The next request that is not a ping; pings met on the way are answered
  // when `answerPings` is set, and skipped otherwise.
  std::optional<Request> ReadRequest(std::chrono::milliseconds timeout = 20s,
                                     bool answerPings = true);
  // Serves requests until the client's close request, which is answered
  // (true), or until the stream ends or `timeout` passes (false). Pings are
  // answered; every other request goes to `handler`, or is left unanswered
  // when there is none.
  bool ServeUntilClose(const std::function<void(Request&)>& handler = nullptr,
                       std::chrono::milliseconds timeout = 20s);
  // A reply packet: header and, unless null, the record.
  bool SendReply(int32_t xid, int64_t zxid, int32_t err, const quillon::zk::Record* body = nullptr);
  bool SendWatchEvent(int32_t type, int32_t state, const std::string& path);

 private:
  int fd_;
  std::function<void(int)> release_;
};

class FakeZkPeer {
 public:
  using Script = std::function<void(PeerConn& conn, int index)>;

  explicit FakeZkPeer(Script script);
  ~FakeZkPeer();
  FakeZkPeer(const FakeZkPeer&) = delete;
  FakeZkPeer& operator=(const FakeZkPeer&) = delete;

  int port() const { return port_; }
  std::string address() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  bool WaitAccepted(int n, std::chrono::milliseconds timeout = 20s) const;

 private:
  void acceptLoop();

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> fds_;
  std::vector<std::thread> scripts_;
};

}  // namespace peers
