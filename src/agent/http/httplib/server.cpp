#include "agent/http/httplib/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <execinfo.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "agent/http/httplib/translate.h"
#include "common/base/number.h"
#include "common/base/thread.h"
#include "common/base/thread_annotations.h"

namespace agent::http::impl {

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";

// A request that moved more bytes than this returns its freed memory.
constexpr size_t kTrimAfterBytes = 4u << 20;

// The allocator's own thresholds rise after a large buffer is freed (up to
// 32 MiB for a buffer of its own mapping, twice that before a heap's free top
// goes back), so one large request would leave every later one's buffers in
// the heaps, where malloc_trim cannot reach the top of a thread's heap. With
// fixed thresholds a buffer of a megabyte or more is a mapping of its own,
// unmapped when freed, and free heap tops above 2 MiB go back to the system.
// Process-wide: set once, when the first listener is made.
void fixAllocatorThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
}

// Set by a layer that answered without reading the request body: the bytes
// left on the connection are no request, so the connection ends after the
// reply. Read and written on the connection's own thread only.
thread_local bool tlCloseAfterReply = false;

// A blocking socket stream without time limits. cpp-httplib reads request
// lines a byte at a time, so reads go through a small buffer.
//
// The library's parser refuses a request target with a second "?", which
// RFC 3986 allows inside a query (google-pprof sends such targets). So while
// a request line is read, every "?" of its target after the first reaches
// the library as "%3F", which it decodes back into the parameter; the target
// as sent is kept for the handlers (OriginalTarget).
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(socket_t sock) : sock_(sock) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (inLine_ || pendOff_ < pendLen_) return readLine(ptr, size);
    return readBuffered(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
    moved_ += size;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      name(addr, len, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      name(addr, len, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Blocks until a request's first bytes (or the end of the connection)
  // arrive, at most idleMs (-1: without limit); false when the connection is
  // gone or stayed idle that long.
  bool WaitRequest(int idleMs) {
    if (off_ < len_) return true;
    pollfd p{sock_, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, idleMs);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (POLLIN | POLLHUP)) != 0 && (p.revents & POLLNVAL) == 0;
    }
  }

  // The next bytes read are a request line.
  void BeginRequest() {
    inLine_ = true;
    field_ = 0;
    queryBegun_ = false;
    target_.clear();
    targetWhole_ = true;
    moved_ = 0;
  }
  // The target of the current request as the client sent it; false when it
  // was too long to keep (the library refuses such a request anyway).
  bool OriginalTarget(std::string& out) const {
    if (!targetWhole_ || inLine_) return false;
    out = target_;
    return true;
  }
  // Bytes read and written since BeginRequest.
  size_t Moved() const { return moved_; }

  // True once the client closed the connection or shut its sending side
  // down. Bytes of a next request waiting to be read are no closure.
  bool PeerClosed() const {
    pollfd p{sock_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

 private:
  // The library refuses a longer request target (414).
  static constexpr size_t kLongestTarget = 8192;

  static void name(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  ssize_t readBuffered(char* ptr, size_t size) {
    if (off_ < len_) return take(ptr, size);
    if (size >= sizeof buf_) return counted(recvSome(ptr, size));
    ssize_t n = counted(recvSome(buf_, sizeof buf_));
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return take(ptr, size);
  }

  // The request line, with the target's later "?" written as "%3F".
  ssize_t readLine(char* ptr, size_t size) {
    size_t n = 0;
    while (n < size) {
      if (pendOff_ < pendLen_) {
        ptr[n++] = pend_[pendOff_++];
        continue;
      }
      if (!inLine_) break;
      char c;
      ssize_t got = readBuffered(&c, 1);
      if (got <= 0) {
        if (n > 0) break;
        return got;
      }
      if (c == '\n') {
        inLine_ = false;
      } else if (c == ' ') {
        ++field_;
      } else if (field_ == 1) {
        if (target_.size() < kLongestTarget) {
          target_ += c;
        } else {
          targetWhole_ = false;
        }
        if (c == '?' && queryBegun_) {
          ptr[n++] = '%';
          pend_[0] = '3';
          pend_[1] = 'F';
          pendOff_ = 0;
          pendLen_ = 2;
          continue;
        }
        if (c == '?') queryBegun_ = true;
      }
      ptr[n++] = c;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t take(char* ptr, size_t size) {
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t counted(ssize_t n) {
    if (n > 0) moved_ += static_cast<size_t>(n);
    return n;
  }

  socket_t sock_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  size_t moved_ = 0;
  // The request line being read.
  bool inLine_ = false;
  int field_ = 0;  // 0 method, 1 target, 2 version
  bool queryBegun_ = false;
  std::string target_;
  bool targetWhole_ = true;
  char pend_[2] = {};
  size_t pendOff_ = 0, pendLen_ = 0;
};

// The stream of the connection this thread serves, for the handlers' view
// of their request. Set and read on the connection's own thread only.
thread_local ConnStream* tlConn = nullptr;

// Ends a connection whose client may still be sending (a request we did not
// read, or the rest of a refused body): the reply goes out, the sending side
// is shut, and what the client sends is read and dropped for a moment, so
// that closing with unread bytes does not reset the connection before the
// client has read the reply.
void closeAfterReply(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return;
    pollfd p{sock, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

// The reply to a connection that finds every place taken by a request.
void replyBusy(socket_t sock) {
  const std::string text = kBusyText;
  const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: " +
      std::to_string(text.size()) + "\r\nContent-Type: " + kTextType + "\r\n\r\n" + text;
  size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = ::send(sock, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  closeAfterReply(sock);
}

// Spawns one detached thread per connection. When no thread can be made the
// connection is handed back to run inline, where it is closed at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  using Spawn = std::function<bool(std::function<void()>&)>;
  explicit ThreadPerConnection(Spawn spawn) : spawn_(std::move(spawn)) {}
  void enqueue(std::function<void()> fn) override { spawn_(fn); }
  void shutdown() override {}

 private:
  Spawn spawn_;
};

thread_local bool tlRejectConnection = false;

void socketOptions(socket_t sock) {
  // SO_REUSEADDR only: with SO_REUSEPORT (the library's default) a second
  // listener on a taken address would bind too and split the traffic.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string maskedHeader(const std::string& name, const std::string& value) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "authorization" || lower == "cookie" || lower == "proxy-authorization") return "*";
  return value;
}

// The recovery layer's answer and report, for the handlers' request and
// reply as for the library's.
template <class Req, class Res>
void recover(const Req& req, Res& res, const std::string& fault) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
  std::string report = std::string("[Recovery] ") + stamp + " handler fault recovered:\n";
  report += req.method + " " + req.target + " " + req.version + "\n";
  for (const auto& [k, v] : req.headers) report += k + ": " + maskedHeader(k, v) + "\n";
  report += "\n" + fault + "\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string head = report;
  (void)!::write(STDERR_FILENO, head.data(), head.size());
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  (void)!::write(STDERR_FILENO, "\n", 1);

  res = Res();
  res.status = 500;
}

// Runs a route's handler on the handlers' own request and reply, behind the
// recovery layer. The library hands its request over as const, but it is the
// connection's own object and its body is not read again after the handler:
// the body is moved out of it, not copied.
void runHandler(const Handler& h, const httplib::Request& libReq, httplib::Response& libRes) {
  Response res;
  {
    // The handler's copy of the request goes when the handler is done,
    // before the reply is written.
    Request req = FromLibrary(const_cast<httplib::Request&>(libReq));
    if (ConnStream* conn = tlConn) {
      (void)conn->OriginalTarget(req.target);
      req.is_connection_closed = [conn] { return conn->PeerClosed(); };
    }
    try {
      h(req, res);
    } catch (const std::exception& e) {
      recover(req, res, e.what());
    } catch (...) {
      recover(req, res, "unknown fault");
    }
  }
  ToLibrary(std::move(res), libRes);
}

httplib::Server::Handler serving(Handler h) {
  return [h = std::move(h)](const httplib::Request& libReq, httplib::Response& libRes) {
    runHandler(h, libReq, libRes);
  };
}

void replyText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

// Marks the reply as the connection's last: bytes of the request may still
// be unread on it.
void lastReply(httplib::Response& res) {
  res.set_header("Connection", "close");
  tlCloseAfterReply = true;
}

// A route that takes a body: the body is read here, under the body limit
// whatever its framing (a length, chunks, or a compressed encoding, which the
// library decodes), and a body that passes the limit is refused with 413 as
// soon as it does, before it is held whole. A multipart form's parts are
// read and dropped, as the library's own reading drops them from the body.
httplib::Server::HandlerWithContentReader readingBody(Handler h) {
  return [h = std::move(h)](const httplib::Request& libReq, httplib::Response& libRes,
                            const httplib::ContentReader& reader) {
    std::string body;
    // A body of known length is read into one buffer of its size.
    if (!libReq.has_header("Content-Encoding")) {
      auto declared = common::ParseUint64(libReq.get_header_value("Content-Length"));
      if (declared.has_value() && *declared <= kMaxBodyBytes) body.reserve(*declared);
    }
    size_t parts = 0;
    bool tooLarge = false;
    auto keep = [&](const char* data, size_t n) {
      if (n > kMaxBodyBytes - body.size()) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    auto drop = [&](const char*, size_t n) {
      if (n > kMaxBodyBytes - parts) {
        tooLarge = true;
        return false;
      }
      parts += n;
      return true;
    };
    bool read = libReq.is_multipart_form_data()
                    ? reader([](const httplib::MultipartFormData&) { return true; }, drop)
                    : reader(keep);
    if (!read) {
      body = std::string();
      if (tooLarge) {
        replyText(libRes, 413, "request body too large");
      } else {
        // The library has set the status of what it could not read.
        const int status = libRes.status > 0 ? libRes.status : 400;
        libRes = httplib::Response();
        libRes.status = status;
      }
      lastReply(libRes);
      return;
    }
    const_cast<httplib::Request&>(libReq).body = std::move(body);
    runHandler(h, libReq, libRes);
  };
}

// The library takes patterns; routes are exact paths.
std::string regexFor(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

bool hasBody(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// The target as the client sent it.
std::string sentTarget(const httplib::Request& req) {
  std::string target = req.target;
  if (ConnStream* conn = tlConn) (void)conn->OriginalTarget(target);
  return target;
}

// The router's not-found reply, as every route table of the agent answers it.
void replyNotFound(httplib::Response& res) { replyText(res, 404, "404 page not found"); }

class LibraryServer final : public ServerImpl, private httplib::Server {
 public:
  explicit LibraryServer(size_t maxConnections);
  ~LibraryServer() override;

  void Mount(std::vector<Route> routes) override;
  common::Result<int> Bind(const std::string& host, int port) override;
  common::Error Serve() override;
  void Stop() override;
  size_t ActiveConnections() override;
  void SetIdleLimit(std::chrono::milliseconds limit) override {
    idleLimitMs_ = static_cast<int>(limit.count());
  }

 private:
  // A connection being served. Its state changes without the listener's
  // lock: at each request its own thread moves it between idle and inside a
  // request, and an admission (under the lock) may move an idle one to
  // evicted; compare-and-swap decides a race between the two.
  struct Conn {
    static constexpr int64_t kInRequest = -1;
    static constexpr int64_t kEvicted = -2;  // closed for a newer one; its thread is ending
    // Otherwise: idle since then, in steady-clock ticks.
    std::atomic<int64_t> state;

    explicit Conn(int64_t idleSince) : state(idleSince) {}
    // Inside a request now; false when it was evicted.
    bool BeginRequest() {
      int64_t s = state.load();
      while (s != kEvicted) {
        if (state.compare_exchange_weak(s, kInRequest)) return true;
      }
      return false;
    }
    void EndRequest() { state.store(now()); }
    static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  };

  bool process_and_close_socket(socket_t sock) override;
  void serveConnection(socket_t sock, Conn& conn);
  // Closes the connection that has waited longest for its next request;
  // false when every connection is inside a request. Called with mu_ held.
  bool evictIdlest() AGENT_REQUIRES(mu_);

  const size_t maxConnections_;
  int idleLimitMs_ = -1;  // none
  std::string address_;
  common::Mutex mu_;
  std::condition_variable drained_;
  std::map<socket_t, Conn> open_ AGENT_GUARDED_BY(mu_);
  size_t served_ AGENT_GUARDED_BY(mu_) = 0;   // connections of open_ not evicted
  size_t threads_ AGENT_GUARDED_BY(mu_) = 0;  // connection threads not yet finished
  bool stopping_ AGENT_GUARDED_BY(mu_) = false;
};

LibraryServer::LibraryServer(size_t maxConnections) : maxConnections_(maxConnections) {
  fixAllocatorThresholds();
  set_socket_options(socketOptions);
  // Only shown in the Keep-Alive reply header: connections are never timed
  // out and serve any number of requests (serveConnection).
  set_keep_alive_max_count(1000000);
  set_keep_alive_timeout(3600);
  new_task_queue = [this] {
    return new ThreadPerConnection([this](std::function<void()>& fn) {
      {
        common::MutexLock lock(mu_);
        ++threads_;
      }
      auto body = [this, fn] {
        fn();
        common::MutexLock lock(mu_);
        if (--threads_ == 0) drained_.notify_all();
      };
      try {
        common::StartThread("http-conn", body);
        return true;
      } catch (const std::system_error&) {
        tlRejectConnection = true;
        body();
        tlRejectConnection = false;
        return false;
      }
    });
  };
}

LibraryServer::~LibraryServer() {
  Stop();
  common::UniqueLock lock(mu_);
  drained_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return threads_ == 0; });
}

common::Result<int> LibraryServer::Bind(const std::string& host, int port) {
  errno = 0;
  int bound = port;
  bool ok = false;
  if (port == 0) {
    bound = bind_to_any_port(host);
    ok = bound > 0;
  } else {
    ok = bind_to_port(host, port);
  }
  int err = errno;
  address_ = host + ":" + std::to_string(ok ? bound : port);
  if (!ok) {
    std::string reason = err != 0 ? std::strerror(err) : "cannot bind";
    return common::Error("listen tcp " + address_ + ": bind: " + reason);
  }
  // The library listens with a backlog of 5; many clients at once would see
  // their connections dropped and retried.
  // (A refusal keeps the library's backlog, which still serves.)
  (void)::listen(svr_sock_, SOMAXCONN);
  return bound;
}

common::Error LibraryServer::Serve() {
  // listen_after_bind returns only when listening ended.
  (void)listen_after_bind();
  common::MutexLock lock(mu_);
  if (stopping_) return common::Error();
  return common::Error("accept tcp " + address_ + ": use of closed network connection");
}

void LibraryServer::Stop() {
  common::MutexLock lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  // Shutting the listening socket down (not closing it) wakes the accept
  // loop, or makes its first accept fail when it has not begun yet; the
  // loop then closes the socket itself.
  socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
  for (const auto& [s, conn] : open_) ::shutdown(s, SHUT_RDWR);
}

size_t LibraryServer::ActiveConnections() {
  common::MutexLock lock(mu_);
  return served_;
}

bool LibraryServer::evictIdlest() {
  for (;;) {
    auto idlest = open_.end();
    int64_t since = 0;
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      const int64_t s = it->second.state.load();
      if (s < 0) continue;  // inside a request, or evicted
      if (idlest == open_.end() || s < since) {
        idlest = it;
        since = s;
      }
    }
    if (idlest == open_.end()) return false;
    // Lost when the connection has just begun a request: look again.
    if (!idlest->second.state.compare_exchange_strong(since, Conn::kEvicted)) continue;
    --served_;
    // Shut down, not closed: its thread still owns the descriptor, wakes
    // from its wait for a request and closes it.
    ::shutdown(idlest->first, SHUT_RDWR);
    return true;
  }
}

bool LibraryServer::process_and_close_socket(socket_t sock) {
  enum class Admission { kRefused, kServed, kBusy } admission = Admission::kRefused;
  Conn* conn = nullptr;  // a node of open_: its address stays while it is there
  if (!tlRejectConnection) {
    common::MutexLock lock(mu_);
    if (!stopping_) {
      // At the cap, an idle kept-alive connection makes room: only clients
      // inside a request keep a new one out.
      if (served_ < maxConnections_ || evictIdlest()) {
        conn = &open_.try_emplace(sock, Conn::now()).first->second;
        ++served_;
        admission = Admission::kServed;
      } else {
        admission = Admission::kBusy;
      }
    }
  }
  if (admission == Admission::kServed) {
    serveConnection(sock, *conn);
    common::MutexLock lock(mu_);
    if (conn->state.load() != Conn::kEvicted) --served_;
    open_.erase(sock);
  } else if (admission == Admission::kBusy) {
    replyBusy(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return admission == Admission::kServed;
}

void LibraryServer::serveConnection(socket_t sock, Conn& conn) {
  // The accept loop gave the socket the library's read and write time
  // limits; connections here have none.
  timeval none{0, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // A reply's header and body go out as two writes; without this the body
  // waits for the client's delayed acknowledgement.
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ConnStream strm(sock);
  tlConn = &strm;
  for (;;) {
    if (!strm.WaitRequest(idleLimitMs_) || !conn.BeginRequest()) break;
    tlCloseAfterReply = false;
    strm.BeginRequest();
    bool closed = false;
    bool ok = process_request(strm, false, closed, nullptr);
    // The request's buffers are free again; after a large request the
    // allocator would keep them (and raise its thresholds, so that later
    // large buffers stay too): they go back to the system.
    if (strm.Moved() > kTrimAfterBytes) ::malloc_trim(0);
    conn.EndRequest();
    if (tlCloseAfterReply) closeAfterReply(sock);
    if (!ok || closed || tlCloseAfterReply) break;
  }
  tlConn = nullptr;
}

void LibraryServer::Mount(std::vector<Route> routes) {
  set_payload_max_length(kMaxBodyBytes);

  // path -> methods served there
  auto table = std::make_shared<std::map<std::string, std::set<std::string>>>();
  for (auto& r : routes) {
    (*table)[r.path].insert(r.method);
    if (r.method == "GET") {
      Get(regexFor(r.path), serving(std::move(r.handler)));
    } else if (r.method == "POST") {
      Post(regexFor(r.path), readingBody(std::move(r.handler)));
    }
  }

  set_pre_routing_handler([table](const httplib::Request& req, httplib::Response& res) {
    auto answered = [&] {
      if (hasBody(req)) lastReply(res);
      return httplib::Server::HandlerResponse::Handled;
    };
    auto it = table->find(req.path);
    if (it != table->end()) {
      if (!it->second.count(req.method)) {
        replyNotFound(res);
        return answered();
      }
      if (req.has_header("Content-Length")) {
        auto len = req.get_header_value("Content-Length");
        auto n = common::ParseUint64(len);
        if (!n.has_value()) {
          replyText(res, 400, "bad Content-Length");
          lastReply(res);
          return httplib::Server::HandlerResponse::Handled;
        }
        if (*n > kMaxBodyBytes) {
          replyText(res, 413, "request body too large");
          return answered();
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // A path that differs from a route of this method only by a closing
    // "/" is sent to the route.
    std::string other = req.path;
    if (!other.empty() && other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    auto alt = table->find(other);
    if (alt != table->end() && alt->second.count(req.method)) {
      std::string location = other;
      const std::string target = sentTarget(req);
      auto q = target.find('?');
      if (q != std::string::npos) location += target.substr(q);
      res.status = req.method == "GET" ? 301 : 307;
      res.set_header("Location", location);
      return answered();
    }
    replyNotFound(res);
    return answered();
  });

  set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown fault";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        recover(req, res, what);
      });
}

}  // namespace

ServerImpl* NewLibraryServer(size_t maxConnections) noexcept {
  try {
    return new LibraryServer(maxConnections);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace agent::http::impl
