#include "agent/http/httplib/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <execinfo.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "agent/http/httplib/translate.h"
#include "common/base/number.h"
#include "common/base/thread.h"

namespace agent::http::impl {

namespace {

constexpr char kTextType[] = "text/plain; charset=utf-8";

// Set by a layer that answered without reading the request body: the bytes
// left on the connection are no request, so the connection ends after the
// reply. Read and written on the connection's own thread only.
thread_local bool tlCloseAfterReply = false;

// A blocking socket stream without time limits. cpp-httplib reads request
// lines a byte at a time, so reads go through a small buffer.
class ConnStream : public httplib::Stream {
 public:
  explicit ConnStream(socket_t sock) : sock_(sock) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ < len_) return take(ptr, size);
    if (size >= sizeof buf_) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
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

 private:
  static void name(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv,
                      sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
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

  socket_t sock_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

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

// A route's handler as the library runs it: on the handlers' own request and
// reply, behind the recovery layer.
httplib::Server::Handler serving(Handler h) {
  return [h = std::move(h)](const httplib::Request& libReq, httplib::Response& libRes) {
    // The library hands its request over as const, but it is the
    // connection's own object and its body is not read again after the
    // handler: the body is moved out of it, not copied.
    Request req = FromLibrary(const_cast<httplib::Request&>(libReq));
    Response res;
    try {
      h(req, res);
    } catch (const std::exception& e) {
      recover(req, res, e.what());
    } catch (...) {
      recover(req, res, "unknown fault");
    }
    ToLibrary(std::move(res), libRes);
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

void replyText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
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
  bool process_and_close_socket(socket_t sock) override;
  void serveConnection(socket_t sock);

  const size_t maxConnections_;
  int idleLimitMs_ = -1;  // none
  std::string address_;
  std::mutex mu_;
  std::condition_variable drained_;
  std::set<socket_t> open_;
  size_t threads_ = 0;  // connection threads not yet finished
  bool stopping_ = false;
};

LibraryServer::LibraryServer(size_t maxConnections) : maxConnections_(maxConnections) {
  set_socket_options(socketOptions);
  // Only shown in the Keep-Alive reply header: connections are never timed
  // out and serve any number of requests (serveConnection).
  set_keep_alive_max_count(1000000);
  set_keep_alive_timeout(3600);
  new_task_queue = [this] {
    return new ThreadPerConnection([this](std::function<void()>& fn) {
      {
        std::lock_guard lock(mu_);
        ++threads_;
      }
      auto body = [this, fn] {
        fn();
        std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return threads_ == 0; });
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
  std::lock_guard lock(mu_);
  if (stopping_) return common::Error();
  return common::Error("accept tcp " + address_ + ": use of closed network connection");
}

void LibraryServer::Stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  // Shutting the listening socket down (not closing it) wakes the accept
  // loop, or makes its first accept fail when it has not begun yet; the
  // loop then closes the socket itself.
  socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
  for (socket_t s : open_) ::shutdown(s, SHUT_RDWR);
}

size_t LibraryServer::ActiveConnections() {
  std::lock_guard lock(mu_);
  return open_.size();
}

bool LibraryServer::process_and_close_socket(socket_t sock) {
  bool admitted = false;
  if (!tlRejectConnection) {
    std::lock_guard lock(mu_);
    if (!stopping_ && open_.size() < maxConnections_) {
      open_.insert(sock);
      admitted = true;
    }
  }
  if (admitted) {
    serveConnection(sock);
    std::lock_guard lock(mu_);
    open_.erase(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return admitted;
}

void LibraryServer::serveConnection(socket_t sock) {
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
  for (;;) {
    if (!strm.WaitRequest(idleLimitMs_)) return;
    tlCloseAfterReply = false;
    bool closed = false;
    bool ok = process_request(strm, false, closed, nullptr);
    if (!ok || closed || tlCloseAfterReply) return;
  }
}

void LibraryServer::Mount(std::vector<Route> routes) {
  set_payload_max_length(kMaxBodyBytes);

  // path -> methods served there
  auto table = std::make_shared<std::map<std::string, std::set<std::string>>>();
  for (auto& r : routes) {
    (*table)[r.path].insert(r.method);
    httplib::Server::Handler h = serving(std::move(r.handler));
    if (r.method == "GET") {
      Get(regexFor(r.path), h);
    } else if (r.method == "POST") {
      Post(regexFor(r.path), h);
    }
  }

  set_pre_routing_handler([table](const httplib::Request& req, httplib::Response& res) {
    auto answered = [&] {
      if (hasBody(req)) tlCloseAfterReply = true;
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
          tlCloseAfterReply = true;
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
      auto q = req.target.find('?');
      if (q != std::string::npos) location += req.target.substr(q);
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
