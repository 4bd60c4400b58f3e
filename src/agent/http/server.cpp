/*
 * Forwards each Listener call to a ServerImpl obtained from NewServerImpl. When that fails,
 * `impl_` stays null and `loadErr_` holds the reason. Bind and Serve then return that error, Stop,
 * SetIdleLimit and Mount do nothing, and ActiveConnections reports 0.
 */
#include "agent/http/server.h"

#include <utility>

#include "agent/http/server_impl.h"

namespace agent::http {

Listener::Listener(size_t maxConnections) {
  auto made = NewServerImpl(maxConnections);
  if (made.ok()) {
    impl_ = std::move(*made);
  } else {
    loadErr_ = made.error();
  }
}

// Out of line: ServerImpl is complete only here.
Listener::~Listener() = default;

common::Result<int> Listener::Bind(const std::string& host, int port) {
  if (!impl_) return loadErr_;
  return impl_->Bind(host, port);
}

common::Error Listener::Serve() {
  if (!impl_) return loadErr_;
  return impl_->Serve();
}

common::Error Listener::ListenAndServe(const std::string& host, int port) {
  auto bound = Bind(host, port);
  // A bind failure is returned without ever serving.
  if (!bound.ok()) return bound.error();
  return Serve();
}

void Listener::Stop() {
  if (impl_) impl_->Stop();
}

size_t Listener::ActiveConnections() { return impl_ ? impl_->ActiveConnections() : 0; }

void Listener::SetIdleLimit(std::chrono::milliseconds limit) {
  if (impl_) impl_->SetIdleLimit(limit);
}

void Mount(Listener& srv, std::vector<Route> routes) {
  if (srv.impl_) srv.impl_->Mount(std::move(routes));
}

}  // namespace agent::http
