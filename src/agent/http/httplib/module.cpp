// The module's only entry point (its name is kServerFactory): the loader of
// the agent resolves it once and calls it for every Listener.
#include "agent/http/httplib/server.h"

extern "C" __attribute__((visibility("default"))) agent::http::ServerImpl* agent_http_new_server_v1(
    size_t maxConnections) {
  return agent::http::impl::NewLibraryServer(maxConnections);
}
