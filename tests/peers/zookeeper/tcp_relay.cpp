/*
 * Forwards loopback TCP connections to an upstream port, with one accept thread plus one carrier
 * thread per connection. Each carrier waits while the relay is held, retries the upstream dial
 * until its deadline, then copies bytes both ways with poll until either side ends, pausing while
 * the relay is frozen. The mutex guards the socket and thread lists, and the condition variable
 * wakes waiters on Release, Thaw or destruction. stop_ ends every loop.
 */
#include "peers/zookeeper/tcp_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "peers/zookeeper/loopback.h"

namespace peers {

using Clock = std::chrono::steady_clock;

TcpRelay::TcpRelay(int upstreamPort, std::chrono::milliseconds upstreamWait)
    : upstreamPort_(upstreamPort), upstreamWait_(upstreamWait) {
  listenFd_ = ListenLoopback(0, &port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
    cv_.notify_all();
  }
  // Shutting down the listening socket makes the blocked accept4 fail, so the acceptor returns and
  // can be joined; the listener is closed only after that join.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down every carried socket wakes carriers blocked in poll or recv, so their threads
    // can be joined.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string TcpRelay::address() const { return LoopbackAddress(port_); }

void TcpRelay::Hold() { held_.store(true); }
void TcpRelay::Freeze() { frozen_.store(true); }

void TcpRelay::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  // The flag changes under the mutex so that a waiter cannot test it and then miss this
  // notification.
  held_.store(false);
  cv_.notify_all();
}

void TcpRelay::Thaw() {
  std::lock_guard<std::mutex> lock(mu_);
  frozen_.store(false);
  cv_.notify_all();
}

// Waits while `flag` is set; false when the relay stops meanwhile.
bool TcpRelay::waitWhile(const std::atomic<bool>& flag) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stop_.load() || !flag.load(); });
  return !stop_.load();
}

void TcpRelay::acceptLoop() {
  while (!stop_.load()) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again under the lock, so a connection accepted after stop is set is closed instead
    // of being carried.
    if (stop_.load()) {
      ::close(fd);
      return;
    }
    accepted_.fetch_add(1);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { carry(fd); });
  }
}

void TcpRelay::carry(int client) {
  int upstream = -1;
  if (waitWhile(held_)) {
    // The dial is retried every 50 ms until upstreamWait passes; with the default 60 s that is
    // about 1200 tries. A client whose dial never succeeds is simply closed.
    auto deadline = Clock::now() + upstreamWait_;
    while (!stop_.load() && Clock::now() < deadline) {
      upstream = DialLoopback(upstreamPort_);
      if (upstream >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (upstream >= 0) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_.load()) {
      ::close(upstream);
      upstream = -1;
    } else {
      fds_.push_back(upstream);
      bridged_.fetch_add(1);
    }
  }
  char buf[65536];
  while (upstream >= 0 && !stop_.load()) {
    // A frozen relay blocks here without polling, so bytes stay in the socket buffers and both
    // ends see silence.
    if (frozen_.load()) {
      if (!waitWhile(frozen_)) break;
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    int n = ::poll(p, 2, 100);
    if (n < 0 && errno != EINTR) break;
    // Freeze may have been set during the poll; in that case the ready bytes are left unread.
    if (n <= 0 || frozen_.load()) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : upstream;
      int to = i == 0 ? upstream : client;
      ssize_t r = ::recv(from, buf, sizeof buf, 0);
      if (r <= 0) {
        done = true;
        break;
      }
      for (ssize_t off = 0; off < r;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(r - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : {client, upstream}) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_RDWR);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
  }
}

}  // namespace peers
