// Translation between the HTTP server library's request and reply and the
// handlers' own (agent/http/message.h).
//
// A request body may be up to 32 MiB, so it is moved out of the library's
// request rather than copied: the library no longer reads the body once the
// handler runs. A reply's body is moved into the library's reply; a reply
// marked `as_is` goes out through a content provider of known length, which
// the library never compresses. Each call works on one request's objects
// only; any number of connection threads may call them at once.
#pragma once

#include <httplib.h>

#include "agent/http/message.h"

namespace agent::http::impl {

// The handler's view of `from`; its body is taken out of `from`.
Request FromLibrary(httplib::Request& from);

// Puts `from` into `to`, which the library then sends.
void ToLibrary(Response&& from, httplib::Response& to);

}  // namespace agent::http::impl
