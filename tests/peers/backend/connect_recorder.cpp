/*
 * Records every HTTP CONNECT request head it receives and tunnels each connection to the fixed
 * loopback upstream port. The constructor opens a loopback listener on a free port and a wake
 * pipe, then starts the acceptor thread. acceptLoop starts one serve thread per client, and every
 * descriptor it opens goes into fds_ under mu_. The destructor must stop the acceptor first, then
 * shut down every descriptor in fds_ so the serve threads return, then join them. Only after that
 * does it close anything, so no thread ever uses a closed descriptor number.
 */
#include "peers/backend/connect_recorder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peers/zookeeper/loopback.h"

namespace peers {

namespace {

// Sends until all n bytes are out, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Any error or zero-byte send returns false.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

ConnectRecorder::ConnectRecorder(int upstreamPort) : upstreamPort_(upstreamPort) {
  listenFd_ = ListenLoopback(0, &port_);
  // On either failure no acceptor is started, so acceptor_ stays unjoinable and the destructor
  // skips the join.
  if (listenFd_ < 0) return;
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) return;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectRecorder::~ConnectRecorder() {
  stop_ = true;
  // The byte makes the acceptor's poll return so it sees stop_. The (void)! silences the
  // unused-result warning.
  if (wakeFds_[1] >= 0) (void)!write(wakeFds_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down, rather than closing, wakes the serve threads blocked in recv or poll while
    // their descriptors stay valid until after the join.
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  // threads_ is read without the lock because the acceptor has been joined, so nothing more is
  // appended.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wakeFds_) {
    if (fd >= 0) close(fd);
  }
}

std::string ConnectRecorder::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectRecorder::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> ConnectRecorder::ConnectLines() const {
  std::vector<std::string> out;
  // If a head has no "\r\n", find gives npos and the whole head is kept.
  for (const std::string& r : Requests()) out.push_back(r.substr(0, r.find("\r\n")));
  return out;
}

void ConnectRecorder::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept4, so a wake-up never accepts another connection.
    if (stop_ || (p[1].revents & POLLIN)) return;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    fds_.push_back(c);
    // The client descriptor is registered under the same lock before its thread starts, so the
    // destructor always sees it.
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void ConnectRecorder::serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A connection that closes, or sends more than 64 KiB without a blank line, is dropped
    // unrecorded. Its descriptor is closed only by the destructor.
    if (n <= 0 || head.size() > 65536) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t end = head.find("\r\n\r\n");
  // Bytes read past the blank line already belong to the tunnel and are forwarded upstream once it
  // is open.
  std::string rest = head.substr(end + 4);
  head.resize(end);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  // The upstream is dialled whatever host the CONNECT line names.
  int up = DialLoopback(upstreamPort_);
  if (up < 0) {
    static const char bad[] = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    writeAll(client, bad, sizeof bad - 1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    fds_.push_back(up);
  }
  static const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!writeAll(client, ok, sizeof ok - 1)) return;
  if (!rest.empty() && !writeAll(up, rest.data(), rest.size())) return;
  for (;;) {
    pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or an error and ends the
      // tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Index 0 copies client to upstream, index 1 copies upstream to client.
      if (n <= 0 || !writeAll(p[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  // Both directions are shut down so each side sees the end. The descriptors are closed by the
  // destructor.
  shutdown(client, SHUT_RDWR);
  shutdown(up, SHUT_RDWR);
}

}  // namespace peers
