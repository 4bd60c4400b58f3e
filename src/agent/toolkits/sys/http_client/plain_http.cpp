#include "agent/toolkits/sys/http_client/plain_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "agent/toolkits/sys/http_client/http_response.h"
#include "common/net/dial.h"
#include "common/net/hostport.h"

namespace agent::sys {

namespace {

using Clock = std::chrono::steady_clock;
using common::net::Endpoint;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool startsWithLower(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// An address of `family` as inet_ntop writes it.
bool canonicalAddress(int family, std::string_view s) {
  // Round trip through inet_pton and inet_ntop: the text counts only when it parses and prints
  // back identically, so "::1" passes but "::0001" fails. An in6_addr and an INET6_ADDRSTRLEN
  // buffer are large enough for either family.
  in6_addr a{};
  char back[INET6_ADDRSTRLEN];
  std::string text(s);
  return inet_pton(family, text.c_str(), &a) == 1 &&
         inet_ntop(family, &a, back, sizeof back) != nullptr && text == back;
}

// A host name, or an address in the one form the request writes unchanged
// (other spellings of numbers, "127.1" or "0x7f.0.0.1", name the same host
// by another text).
bool plainHostName(std::string_view host) {
  if (host.empty()) return false;
  bool numeric = true;
  size_t start = 0;
  // Walks the dot-separated labels; an empty label (from a leading, trailing or doubled dot, as in
  // "a..b" or "host.") rejects the host.
  for (;;) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-' && c != '_') return false;
    }
    // The host counts as numeric only when every label begins with a digit. "1a.example" is
    // therefore a name, while "127.1" is numeric and must then be a canonical dotted IPv4 address,
    // which it is not.
    numeric = numeric && isDigit(label[0]);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !numeric || canonicalAddress(AF_INET, host);
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Moves segments from `in` to `out` one at a time, and a "/.." drops the last segment written.
  // Example "/a/b/../c": "/a" and "/b" are copied, "/../c" becomes "/c" and trims `out` back to
  // "/a", then "/c" is copied, giving "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Only "/." is removed, so the "/" stays at the front of `in` for the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With no slash left in `out`, everything written so far is dropped, so a ".." above the
      // root stays at the root.
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A segment runs up to, but not including, the next slash after its own leading one.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

void appendBase64(std::string_view data, std::string* out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Encodes each three bytes as four digits of six bits each; a tail of one or two bytes becomes
  // two or three digits, padded with "=" to four. Example: 7 bytes give two full groups plus one
  // tail byte, 12 characters ending in "==".
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16 | static_cast<uint8_t>(data[i + 1]) << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out->push_back(kDigits[v >> s & 63]);
  }
  if (size_t left = data.size() - i; left > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out->push_back(kDigits[v >> 18 & 63]);
    out->push_back(kDigits[v >> 12 & 63]);
    out->push_back(left == 2 ? kDigits[v >> 6 & 63] : '=');
    out->push_back('=');
  }
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// proxy_choice.h has checked the escapes.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes "%XY" only when two hex digits follow; any other percent sign is copied as it is.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "Connection reset by peer": the C library's text, as the transfers have
// always reported it.
std::string systemText(int err) {
  // strerrordesc_np gives the GNU C library's description of the error number without translating
  // it for the locale; an unknown number gets its own text instead of nullptr.
  const char* d = strerrordesc_np(err);
  return d != nullptr ? d : "Unknown error " + std::to_string(err);
}

// Owns one descriptor and closes it on destruction, so every early return in Exchange::Run after
// the connection closes it. Copying is deleted so that only one owner can close it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where the connection goes: the URL's host or the proxy.
struct Peer {
  std::string host;  // without brackets
  std::string port;
  bool proxy = false;
};

// Lookups that outlive their caller use it until the process ends.
struct LookupSeam {
  std::mutex mu;
  LookupFn fn;
};
LookupSeam& lookupSeam() {
  // Allocated once and never destroyed, so a lookup still running on an abandoned task, even
  // during process exit, still finds the mutex and the function alive.
  static LookupSeam& seam = *new LookupSeam;
  return seam;
}

int lookup(const std::string& host, const std::string& port, std::vector<Endpoint>* out) {
  // The function is copied under the lock and called outside it. A slow lookup therefore does not
  // block SetLookupForTest or other lookups, and a replacement made during the call does not
  // affect it.
  LookupFn fn;
  {
    std::lock_guard lock(lookupSeam().mu);
    fn = lookupSeam().fn;
  }
  if (fn) return fn(host, port, out);
  // AI_NUMERICSERV is passed because the port is always a decimal string here.
  return common::net::LookupEndpoints(host.c_str(), port, AI_NUMERICSERV, out);
}

// One exchange with its time limit.
class Exchange {
 public:
  // The deadline is fixed at construction and shared by every stage, so time spent resolving is no
  // longer available for connecting or reading.
  explicit Exchange(std::chrono::milliseconds limit)
      : start_(Clock::now()),
        // A limit of 0 or less is none, as it has always been.
        deadline_(start_ + (limit.count() > 0 ? limit : std::chrono::hours(24 * 365))) {}

  // The stages run strictly in order, and each returns its error as the result. The socket is
  // wrapped before sending so that it is closed on every path out.
  common::Result<HttpResponse> Run(const Peer& peer, const std::string& request, size_t maxBody) {
    auto endpoints = resolve(peer);
    if (!endpoints.ok()) return endpoints.error();
    auto fd = connect(peer, *endpoints);
    if (!fd.ok()) return fd.error();
    Socket sock(*fd);
    HttpResponseReader reader(maxBody);
    if (common::Error err = send(sock.get(), request, reader); !err.ok()) return err;
    if (common::Error err = receive(sock.get(), reader); !err.ok()) return err;
    HttpResponse rsp;
    rsp.Status = reader.Status();
    rsp.Body = reader.TakeBody();
    return rsp;
  }

 private:
  int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  // Literal IPv4 and IPv6 addresses are converted with AI_NUMERICHOST and never reach the lookup
  // seam or DNS. A literal that yields no endpoint still gives the "Could not resolve" error.
  common::Result<std::vector<Endpoint>> resolve(const Peer& peer) {
    const std::string unresolved =
        std::string(peer.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") +
        peer.host;
    std::vector<Endpoint> out;
    in6_addr any{};
    if (inet_pton(AF_INET, peer.host.c_str(), &any) == 1 ||
        inet_pton(AF_INET6, peer.host.c_str(), &any) == 1) {
      if (common::net::LookupEndpoints(peer.host.c_str(), peer.port,
                                       AI_NUMERICHOST | AI_NUMERICSERV, &out) != 0 ||
          out.empty()) {
        return common::Error(unresolved);
      }
      return out;
    }
    // A lookup given up on ends by the resolver's own limits.
    auto rc = common::net::LookupBefore(
        [host = peer.host, port = peer.port](std::vector<Endpoint>* found) {
          return lookup(host, port, found);
        },
        deadline_, "http-lookup", &out);
    // An empty result from LookupBefore means the deadline came first. A non-zero code or an empty
    // list means the name did not resolve.
    if (!rc) {
      return common::Error("Resolving timed out after " + std::to_string(elapsedMs()) +
                           " milliseconds");
    }
    if (*rc != 0 || out.empty()) return common::Error(unresolved);
    return out;
  }

  common::Result<int> connect(const Peer& peer, const std::vector<Endpoint>& endpoints) {
    // Tries the endpoints in the resolver's order and returns the first that connects. The
    // deadline check after each failure stops later addresses from being tried once time is up.
    for (const Endpoint& e : endpoints) {
      auto fd = common::net::ConnectWithDeadline(e, deadline_);
      if (fd.ok()) return fd;
      if (Clock::now() >= deadline_) break;
    }
    // The deadline is checked again after the loop, so a last failure at the deadline is reported
    // as a timeout rather than as a refused connection.
    if (Clock::now() >= deadline_) {
      return common::Error("Connection timed out after " + std::to_string(elapsedMs()) +
                           " milliseconds");
    }
    return common::Error("Failed to connect to " + peer.host + " port " + peer.port + " after " +
                         std::to_string(elapsedMs()) + " ms: Couldn't connect to server");
  }

  common::Error timedOut(const HttpResponseReader& reader) const {
    // With 100 bytes read and a declared length of 2048, the text ends "with 100 out of 2048 bytes
    // received"; when Expected() is below zero, the "out of" part is left out.
    std::string text = "Operation timed out after " + std::to_string(elapsedMs()) +
                       " milliseconds with " + std::to_string(reader.Body().size());
    if (reader.Expected() >= 0) text += " out of " + std::to_string(reader.Expected());
    return common::Error(text + " bytes received");
  }

  // Waits for `events` on `fd`; false once the time limit has passed.
  bool wait(int fd, short events) const {
    for (;;) {
      // Rounded up: a wait ends only once the limit has really passed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      // The wait is capped at 2^30 ms so that it fits poll's int argument. When poll returns 0,
      // the loop recomputes the remaining time, and that is what ends the wait.
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return true;  // the next call says what is wrong
    }
  }

  common::Error send(int fd, const std::string& request, const HttpResponseReader& reader) {
    size_t off = 0;
    while (off < request.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of SIGPIPE. A partial
      // write advances `off`, and the loop sends the rest.
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(fd, POLLOUT)) return timedOut(reader);
      } else {
        // A send that returns 0 sets no errno of its own, so it is reported as a broken pipe.
        return common::Error("Send failure: " + systemText(n < 0 ? errno : EPIPE));
      }
    }
    return {};
  }

  common::Error receive(int fd, HttpResponseReader& reader) {
    // Reads up to 16 KiB per call. The reader decides from the bytes whether the response is
    // complete, so the server need not close the connection.
    char buf[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (common::Error err = reader.Feed(std::string_view(buf, static_cast<size_t>(n)));
            !err.ok()) {
          return err;
        }
        if (reader.Complete()) return {};
      } else if (n == 0) {
        // The peer has closed the connection; the reader decides whether the response received so
        // far is whole or an error.
        return reader.End();
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(fd, POLLIN)) return timedOut(reader);
      } else {
        return common::Error("Recv failure: " + systemText(errno));
      }
    }
  }

  const Clock::time_point start_;
  const Clock::time_point deadline_;
};

}  // namespace

std::optional<PlainUrl> ParsePlainUrl(std::string_view url) {
  // Any control character, space, DEL or non-ASCII byte makes the URL unusable here.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return std::nullopt;
  }
  if (!startsWithLower(url, "http://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  PlainUrl out;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    // A bracketed host must be a canonical IPv6 address and keeps its brackets in `host`; anything
    // after "]" must be a ":port".
    if (close == std::string_view::npos ||
        !canonicalAddress(AF_INET6, authority.substr(1, close - 1))) {
      return std::nullopt;
    }
    out.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.find(':');
    // "@" is not a host-name character, so URLs with user information are rejected here.
    if (!plainHostName(authority.substr(0, colon))) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  out.port = "80";
  if (hasPort) {
    // The port must be 1 to 5 digits with no leading zero and a value of at most 65535. "h:" with
    // an empty port is rejected, and the length check keeps stoi in range.
    if (port.empty() || port.size() > 5 || port[0] == '0' ||
        !std::all_of(port.begin(), port.end(), isDigit) || std::stoi(std::string(port)) > 65535) {
      return std::nullopt;
    }
    out.port = std::string(port);
  }
  out.authority = out.host;
  if (out.port != "80") out.authority += ":" + out.port;

  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  out.target = path.empty() ? "/" : removeDotSegments(path);
  if (out.target.empty()) out.target = "/";
  if (q != std::string_view::npos) out.target.append(rest.substr(q));
  return out;
}

// Takes effect for every lookup that starts afterwards, from any thread.
void SetLookupForTest(LookupFn fn) {
  std::lock_guard lock(lookupSeam().mu);
  lookupSeam().fn = std::move(fn);
}

common::Result<HttpResponse> PlainGet(const PlainUrl& url, std::string_view proxy,
                                      const HttpGetOptions& opt) {
  Peer peer;
  std::string request;
  if (proxy.empty()) {
    // SplitHostPort on the joined host and port gives the host without brackets for the socket
    // calls, while the request keeps the bracketed authority.
    auto hp = common::net::SplitHostPort(url.host + ":" + url.port);
    if (!hp.ok()) return hp.error();
    peer = Peer{hp->first, hp->second, false};
    request =
        "GET " + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\nAccept: */*\r\n\r\n";
  } else {
    // "http://[userinfo@]host:port"
    std::string_view rest = proxy.substr(proxy.find("://") + 3);
    size_t at = rest.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? "" : rest.substr(0, at);
    auto hp = common::net::SplitHostPort(rest.substr(at == std::string_view::npos ? 0 : at + 1));
    if (!hp.ok()) return hp.error();
    peer = Peer{hp->first, hp->second, true};
    request =
        "GET http://" + url.authority + url.target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
    if (at != std::string_view::npos) {
      size_t colon = userinfo.find(':');
      // The credentials are "user:password" with the escapes decoded. Without a password, the
      // colon is still written.
      std::string credentials = percentDecoded(userinfo.substr(0, colon)) + ":";
      if (colon != std::string_view::npos)
        credentials += percentDecoded(userinfo.substr(colon + 1));
      request += "Proxy-Authorization: Basic ";
      appendBase64(credentials, &request);
      request += "\r\n";
    }
    request += "Accept: */*\r\nProxy-Connection: Keep-Alive\r\n\r\n";
  }
  return Exchange(opt.Timeout).Run(peer, request, opt.MaxBody);
}

}  // namespace agent::sys
