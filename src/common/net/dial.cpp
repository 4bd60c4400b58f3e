/*
 * Resolves names with getaddrinfo and opens TCP connections bounded by a steady-clock deadline.
 * LookupEndpoints and LookupHost call getaddrinfo directly and free its list before they return.
 * LookupBefore runs a lookup on its own thread and waits on a condition variable in a Job held by
 * shared_ptr, so the thread can finish after the caller has left. ConnectWithDeadline starts a
 * non-blocking connect, polls for writability until the deadline, and then reads the outcome from
 * SO_ERROR.
 */
#include "common/net/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/base/strfmt.h"
#include "common/base/thread.h"

namespace common::net {

int LookupEndpoints(const char* host, const std::string& port, int flags,
                    std::vector<Endpoint>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Other families are skipped, and so is any address larger than sockaddr_storage, so each
    // Endpoint holds a whole address.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    out->push_back(e);
  }
  ::freeaddrinfo(res);
  return 0;
}

std::optional<int> LookupBefore(std::function<int(std::vector<Endpoint>*)> lookup,
                                std::chrono::steady_clock::time_point deadline,
                                std::string_view task, std::vector<Endpoint>* out) {
  // Shared with the task, which may outlive the caller.
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Endpoint> found;
  };
  auto job = std::make_shared<Job>();
  // The task holds its own copy of the shared_ptr and owns the lookup. A caller that times out and
  // returns therefore leaves Job alive until the task has finished writing to it.
  common::StartThread(task, [job, lookup = std::move(lookup)] {
    std::vector<Endpoint> found;
    int rc = lookup(&found);
    // The lookup runs outside the lock and its result is only moved in under it, so the waiting
    // caller is never blocked for the lookup's length.
    std::lock_guard lock(job->mu);
    job->rc = rc;
    job->found = std::move(found);
    job->done = true;
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  // The predicate covers spurious wakeups and a task that finished before the wait began. On
  // timeout, out is left untouched.
  if (!job->cv.wait_until(lock, deadline, [&] { return job->done; })) return std::nullopt;
  *out = std::move(job->found);
  return job->rc;
}

common::Error LookupHost(const std::string& host, std::vector<std::string>* addrs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty name is reported as not known without asking the resolver.
  int rc = host.empty() ? EAI_NONAME : ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, so errno's text is used instead of gai_strerror's.
    std::string why = rc == EAI_SYSTEM ? common::ErrnoText(errno) : ::gai_strerror(rc);
    return common::Error(common::Sprintf("lookup %s: %s", host, why));
  }
  // addrs is cleared only after a successful lookup, so a failed one leaves the caller's list as
  // it was.
  addrs->clear();
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // Entries that getnameinfo cannot print are skipped, and each kept entry is numeric text such
    // as 127.0.0.1.
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) !=
        0)
      continue;
    std::string a = buf;
    bool seen = false;
    // A repeated address keeps only its first position, so the resolver's order is preserved.
    for (const std::string& x : *addrs) seen = seen || x == a;
    if (!seen) addrs->push_back(a);
  }
  ::freeaddrinfo(res);
  return {};
}

common::Result<int> ConnectWithDeadline(const Endpoint& to,
                                        std::chrono::steady_clock::time_point deadline) {
  auto fail = [](const char* op, int err) {
    return common::Error(std::string(op) + ": " + common::ErrnoText(err));
  };
  int fd = ::socket(to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return fd;
  // EINPROGRESS is the expected answer of a non-blocking connect; any other errno is a final
  // failure.
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return fail("connect", err);
  }
  for (;;) {
    // Rounded up: a wait ends only once the deadline has really passed.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // Example: 0.3 ms left rounds to 1 ms rather than 0, so poll waits instead of returning at
    // once, and the loop does not spin.
    if (left <= 0) {
      ::close(fd);
      return common::Error("i/o timeout");
    }
    pollfd p{fd, POLLOUT, 0};
    // The timeout is capped at 2^30 ms so that a far deadline still fits poll's int argument.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    // After a signal the loop recomputes the time left before polling again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("poll", err);
    }
    if (n == 0) continue;  // the deadline check above reports it
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the attempt has ended. SO_ERROR tells success (0) apart from the
    // reason it failed, and a failing getsockopt reports its own errno instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return fail("connect", err);
    }
    return fd;
  }
}

}  // namespace common::net
