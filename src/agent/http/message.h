// One HTTP exchange as the route handlers see it: the request as read from
// the connection and the reply the handler fills in, in types of our own so
// that no handler depends on the HTTP server library (which is loaded only
// when the agent listens, see server.h).
//
// The member functions keep the names the handlers have always called
// (get_param_value, has_header, set_content, ...) and behave as the library's
// did: header names compare without regard to ASCII case, a missing header or
// parameter reads as "", and a header whose name or value holds a CR or LF is
// never set.
//
// Everything here is inline, so that the server module, which is built apart
// from the agent, carries its own copy and needs no symbol of the agent.
// A Request and a Response belong to the one request being served; the
// handler may read and change them without a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace agent::http {

// Orders header names by their ASCII lower-case form.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      int x = lower(static_cast<unsigned char>(a[i]));
      int y = lower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

using Headers = std::multimap<std::string, std::string, HeaderNameLess>;
// The decoded query parameters, in the order the request gave them.
using Params = std::multimap<std::string, std::string>;

namespace message_internal {

// The id-th value of `key` (0: the first), or "" when there is none.
template <class Map>
std::string nthValue(const Map& m, const std::string& key, size_t id) {
  auto [first, last] = m.equal_range(key);
  for (; first != last; ++first, --id) {
    if (id == 0) return first->second;
  }
  return "";
}

inline bool hasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

}  // namespace message_internal

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent: the path with its query, still encoded
  std::string path;     // decoded, without the query
  std::string version;  // "HTTP/1.1"
  Headers headers;
  Params params;
  std::string body;  // read whole before the handler runs
  // True once the client has closed its connection (or shut its sending
  // side down): an answer would reach nobody. It never blocks and may be
  // called only while the handler runs. The server sets it; a request made
  // by hand never reads as closed.
  std::function<bool()> is_connection_closed = [] { return false; };

  bool has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
  std::string get_header_value(const std::string& key, size_t id = 0) const {
    return message_internal::nthValue(headers, key, id);
  }
  bool has_param(const std::string& key) const { return params.find(key) != params.end(); }
  std::string get_param_value(const std::string& key, size_t id = 0) const {
    return message_internal::nthValue(params, key, id);
  }
};

struct Response {
  // -1: not set; the server then answers 200.
  int status = -1;
  std::string body;
  // The reply's headers; "Content-Type" among them once content is set.
  Headers headers;
  // The body goes out exactly as given: the server never compresses it on its
  // own, even when the client would accept that. For a body that already has
  // its encoding (see set_content_as_is).
  bool as_is = false;

  bool has_header(const std::string& key) const { return headers.find(key) != headers.end(); }
  std::string get_header_value(const std::string& key, size_t id = 0) const {
    return message_internal::nthValue(headers, key, id);
  }
  // Adds a header (a name may be given more than once).
  void set_header(const std::string& key, const std::string& value) {
    if (!message_internal::hasLineBreak(key) && !message_internal::hasLineBreak(value))
      headers.emplace(key, value);
  }
  // The body and its type. The server may compress a textual body when the
  // client accepts that.
  void set_content(std::string content, const std::string& type) {
    body = std::move(content);
    headers.erase("Content-Type");
    set_header("Content-Type", type);
    as_is = false;
  }
  // The body and its type, sent exactly as given (its Content-Encoding, if
  // any, is the handler's to set).
  void set_content_as_is(std::string content, const std::string& type) {
    set_content(std::move(content), type);
    as_is = true;
  }
};

using Handler = std::function<void(const Request&, Response&)>;

struct Route {
  std::string method;  // "GET" or "POST"
  std::string path;    // exact path, no pattern
  Handler handler;
};

inline constexpr size_t kMaxBodyBytes = 32u << 20;  // 32 MiB
inline constexpr size_t kMaxConnections = 256;      // per listener
// The whole text of the reply to a new connection while every connection of
// the listener is inside a request (status 503).
inline constexpr char kBusyText[] = "too many requests in progress";

}  // namespace agent::http
