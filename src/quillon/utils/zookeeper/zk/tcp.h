// The TCP layer under the ZooKeeper client: address splitting and name
// resolution for the server list (common/net), and a connection with read and
// write deadlines.
//
// One `TcpConn` is shared by the send task (writes), the receive task (reads)
// and the connection task (which owns it). Reads and writes may run at the
// same time from two tasks; `Shutdown` may be called from any task and wakes
// a blocked read or write; `Close` releases the descriptor and is called only
// once no other task uses the connection. Writes never raise SIGPIPE.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/net/dial.h"
#include "common/net/hostport.h"

namespace quillon::zk {

// The error of a read that meets the end of the stream before any byte.
extern const common::Error& ErrEOF;  // "EOF"

// Splits "host:port" or "[v6-address]:port"; the port must be a decimal number
// of at most 65535 (common/net's rules under PortRule::kNumeric).
common::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// "host:port", with the host in brackets when it contains ":"; the addresses
// of a host name or address literal, in the resolver's order.
using common::net::JoinHostPort;
using common::net::LookupHost;

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Dials "address:port" (an address, not a name) with a time limit.
  static common::Error Dial(const std::string& address, std::chrono::nanoseconds timeout,
                            std::shared_ptr<TcpConn>* out);

  TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // A time after which a blocked read (write) fails with "i/o timeout";
  // Clock::time_point() clears it.
  common::Error SetReadDeadline(Clock::time_point t);
  common::Error SetWriteDeadline(Clock::time_point t);

  // Reads exactly n bytes: ErrEOF when the stream ends before the first byte,
  // "unexpected EOF" when it ends inside them.
  common::Error ReadFull(void* p, size_t n);
  common::Error WriteAll(const void* p, size_t n);

  // Ends both directions; blocked reads and writes return.
  void Shutdown();
  // Releases the descriptor (once; later calls do nothing).
  void Close();

  int fd() const { return fd_.load(); }

 private:
  common::Error waitFor(short events, const std::atomic<int64_t>& deadline, const char* op);
  common::Error opError(const char* op, int err) const;

  std::atomic<int> fd_;
  std::string remote_;
  std::atomic<int64_t> readDeadline_{0};  // steady clock ticks; 0 = none
  std::atomic<int64_t> writeDeadline_{0};
};

// How the client reaches a server: TcpConn::Dial, unless a test has put its
// own dialer in place (the reply fuzzing hands the client one end of a socket
// pair). Replacing it is for tests and must happen while no client dials; an
// empty function restores TcpConn::Dial.
using DialFunc = std::function<common::Error(
    const std::string& address, std::chrono::nanoseconds timeout, std::shared_ptr<TcpConn>* out)>;
void SetDialForTest(DialFunc dial);
common::Error DialServer(const std::string& address, std::chrono::nanoseconds timeout,
                         std::shared_ptr<TcpConn>* out);

}  // namespace quillon::zk
