// One HTTP GET of the agent's own (the plug-in script download, the address
// probe).
//
// The proxy is the one the environment names for the URL's scheme, chosen by
// proxy_choice.h as the delivery calls choose theirs (loopback and the exceptions go
// direct). Only http:// and https:// are fetched, redirects are not followed,
// and the whole exchange (name lookup, connection, request and response) has
// one time limit. A body beyond the size cap ends the transfer with an error,
// so a peer cannot make the agent hold an unbounded body.
//
// Plain http:// URLs are fetched by the agent's own client (plain_http.h), so
// a probe or a download of them never loads libcurl and its TLS libraries;
// https:// and the rare URL forms that client leaves out go through libcurl
// (curl_get.h), loaded then and kept.
//
// Blocking; any number of threads may call it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/base/error.h"

namespace agent::sys {

struct HttpGetOptions {
  std::chrono::milliseconds Timeout{5000};
  size_t MaxBody = 64u << 20;
};

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

// Any answer of the server is a response (whatever its status); errors are
// for an unusable URL or proxy setting, transport failures, the time limit
// ("... timed out ...") and a body larger than MaxBody ("response body
// exceeds N bytes").
common::Result<HttpResponse> HttpGet(const std::string& url, const HttpGetOptions& opt = {});

// The proxy HttpGet would use for `url`: "" for a direct connection.
common::Result<std::string> ProxyForUrl(const std::string& url);

// Whether HttpGet of `url` goes through libcurl.
bool NeedsCurl(const std::string& url);

}  // namespace agent::sys
