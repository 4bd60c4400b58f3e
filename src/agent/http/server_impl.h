// The boundary between the serving layer's facade (server.h, in the agent)
// and its implementation on the HTTP server library (httplib/, built both as
// a static library and as the module agent-http.so).
//
// The library drags OpenSSL, brotli and a shared zlib into the process and
// initialises OpenSSL when it is loaded: megabytes of resident memory that
// an agent without a listener has no use for. So the agent reaches the
// implementation only through this interface, and which provider of
// `NewServerImpl` a program gets is decided when it is linked: the agent
// links the loader (loader/), which opens the module on first use; tests,
// benchmarks and fuzz targets link the static implementation.
//
// Both sides are built from the same tree by the same compiler, so the
// interface may pass standard library types; an interface change renames
// `kServerFactory`, so that a stale module beside a newer agent fails to
// load instead of being called wrongly. No call throws.
//
// A ServerImpl is shared between threads as a Listener is (see server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/http/message.h"
#include "common/base/error.h"

namespace agent::http {

class ServerImpl {
 public:
  virtual ~ServerImpl() = default;

  virtual void Mount(std::vector<Route> routes) = 0;
  virtual common::Result<int> Bind(const std::string& host, int port) = 0;
  virtual common::Error Serve() = 0;
  virtual void Stop() = 0;
  virtual size_t ActiveConnections() = 0;
  virtual void SetIdleLimit(std::chrono::milliseconds limit) = 0;
};

// A new implementation object serving at most `maxConnections` at a time, or
// the error "cannot load the HTTP server: <reason>".
common::Result<std::unique_ptr<ServerImpl>> NewServerImpl(size_t maxConnections);

// The module's file name, looked for beside the agent executable.
inline constexpr char kServerModule[] = "agent-http.so";
// The module's one entry point: extern "C" ServerImpl* (size_t maxConnections),
// null when no object could be made.
inline constexpr char kServerFactory[] = "agent_http_new_server_v1";
using ServerFactory = ServerImpl* (*)(size_t maxConnections);

}  // namespace agent::http
