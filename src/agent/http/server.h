// The HTTP serving layer shared by the local API and the bare-metal relay.
//
// A `Listener` serves every connection on a thread of its own, with no read
// or write time limit and no idle limit unless one is set, and serves at
// most `kMaxConnections` at a time (an idle flood costs bounded memory). At
// that cap a new connection takes the place of the one that has waited
// longest for its next request, which is closed, so idle keep-alive clients
// cannot lock new ones out; only while every connection is inside a request
// is a new one answered 503 with kBusyText and closed. Its listening socket
// gets SO_REUSEADDR only, so a second bind to a taken address fails.
//
// A request that moved more than a few MiB gives its freed memory back to
// the system once answered. For that the first Listener fixes the C
// library allocator's thresholds for the whole process (buffers of 1 MiB and
// more are mappings of their own; heap tops above 2 MiB are returned):
// otherwise one large buffer raises them and later ones stay in the heaps.
//
// `Mount` puts a route table on a listener, in front of it the layers every
// router of the agent has:
//   - the exact method: a HEAD or POST to a GET route is 404 and never runs it;
//   - a path that differs from a route only by a trailing "/" is redirected;
//   - every other path is 404;
//   - request bodies above kMaxBodyBytes are refused with 413: unread when
//     their length says so, otherwise (chunks, a compressed encoding, which
//     is decoded) as soon as what was read passes the limit; the connection
//     then ends after the reply;
//   - recovery: a handler that throws answers 500 with an empty body and a
//     report goes to standard error; the listener goes on.
// Request headers are limited only by what the library was built with
// (Debian's build: 8192 bytes per header line and for the request target,
// 414 beyond), not by a limit of ours. The query is everything after the
// target's first "?", later "?" included.
// Mount must be called before the listener serves; afterwards the listener
// may be used from any thread (handlers run concurrently, one per
// connection). Handlers see the request and reply in the types of
// message.h, not in the library's: the request body is moved over, not
// copied.
//
// The serving itself is done by an implementation object on the HTTP server
// library (server_impl.h). In the agent the library lives in the module
// agent-http.so beside the executable and is loaded when the first Listener
// is made; when it cannot be loaded, Bind, Serve and ListenAndServe return
// "cannot load the HTTP server: <reason>" and Mount does nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/message.h"
#include "common/base/error.h"

namespace agent::http {

class ServerImpl;

class Listener {
 public:
  explicit Listener(size_t maxConnections = kMaxConnections);
  // Stops listening, ends the connections still open and waits for their
  // threads, so that none outlives the listener.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (port 0: a free port) and returns the bound port, or the
  // error in the words "listen tcp <host>:<port>: bind: <reason>".
  common::Result<int> Bind(const std::string& host, int port);
  // Serves until Stop; an error when serving ended for another reason.
  common::Error Serve();
  // Bind, then Serve: returns only with an error (or after Stop).
  common::Error ListenAndServe(const std::string& host, int port);
  // Ends listening and every open connection.
  void Stop();

  // Connections being served now.
  size_t ActiveConnections();

  // Closes a kept-alive connection that has waited this long for its next
  // request (the relay's listener has one; the local API's has none). Set
  // before serving.
  void SetIdleLimit(std::chrono::milliseconds limit);

 private:
  friend void Mount(Listener& srv, std::vector<Route> routes);

  std::unique_ptr<ServerImpl> impl_;  // null when the server could not be loaded
  common::Error loadErr_;
};

// Puts `routes` and the common layers on `srv` (see above).
void Mount(Listener& srv, std::vector<Route> routes);

}  // namespace agent::http
