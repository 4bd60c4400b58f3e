// The serving layer on the HTTP server library: the implementation behind
// agent::http::Listener (see agent/http/server.h for what it promises and
// how it may be shared between threads).
#pragma once

#include <cstddef>

#include "agent/http/server_impl.h"

namespace agent::http::impl {

// A new server, or null when none could be made.
ServerImpl* NewLibraryServer(size_t maxConnections) noexcept;

}  // namespace agent::http::impl
