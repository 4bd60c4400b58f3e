// The provider of the implementation for programs that link it in (tests,
// benchmarks, fuzz targets): no module to load.
#include <memory>

#include "agent/http/httplib/server.h"
#include "agent/http/server_impl.h"

namespace agent::http {

common::Result<std::unique_ptr<ServerImpl>> NewServerImpl(size_t maxConnections) {
  ServerImpl* made = impl::NewLibraryServer(maxConnections);
  if (made == nullptr) return common::Error("cannot load the HTTP server: no server could be made");
  return std::unique_ptr<ServerImpl>(made);
}

}  // namespace agent::http
