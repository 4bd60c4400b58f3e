// The HTTP serving layer shared by the local API and the bare-metal relay.
//
// A `Listener` is a cpp-httplib server that serves every connection on a
// thread of its own, with no read or write time limit and no idle limit
// unless one is set, and closes a new
// connection at once while `kMaxConnections` are being served (idle
// keep-alive clients cannot starve it, and an idle flood costs bounded
// memory). Its listening socket gets SO_REUSEADDR only, so a second bind to a
// taken address fails.
//
// `Mount` puts a route table on a server, in front of it the layers every
// router of the agent has:
//   - the exact method: a HEAD or POST to a GET route is 404 and never runs it;
//   - a path that differs from a route only by a trailing "/" is redirected;
//   - every other path is 404;
//   - request bodies above kMaxBodyBytes are refused with 413 unread;
//   - recovery: a handler that throws answers 500 with an empty body and a
//     report goes to standard error; the listener goes on.
// Request headers are limited only by what the library was built with
// (Debian's build: 8192 bytes per header line and for the request target,
// 414 beyond), not by a limit of ours.
// Mount must be called before the server listens; afterwards the server may
// be used from any thread (handlers run concurrently, one per connection).
// Handlers see the request and reply in the types of message.h, not in the
// library's: the request body is moved over, not copied.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/http/message.h"
#include "common/base/error.h"

namespace agent::http {

class Listener : public httplib::Server {
 public:
  explicit Listener(size_t maxConnections = kMaxConnections);
  // Stops listening, ends the connections still open and waits for their
  // threads, so that none outlives the server.
  ~Listener() override;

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
  void SetIdleLimit(std::chrono::milliseconds limit) {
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

// Puts `routes` and the common layers on `srv` (see above).
void Mount(httplib::Server& srv, std::vector<Route> routes);

}  // namespace agent::http
