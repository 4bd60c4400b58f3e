// The GET of http_get.h through libcurl, for the URLs the agent's own client
// does not fetch (https://, and the rarer forms plain_http.h leaves out).
//
// Loading libcurl brings its TLS libraries into the process for good, so
// http_get.h comes here only for such a URL. The proxy is decided by proxy_choice.h
// as for every other transfer; libcurl's own reading of the environment is
// switched off. Blocking; any number of threads may call it at once.
#pragma once

#include <string>

#include "agent/toolkits/sys/http_client/http_get.h"
#include "common/base/error.h"

namespace agent::sys {

common::Result<HttpResponse> CurlGet(const std::string& url, const HttpGetOptions& opt);

// The proxy CurlGet uses for `url`, from libcurl's reading of the URL.
common::Result<std::string> CurlProxyForUrl(const std::string& url);

}  // namespace agent::sys
