// The agent's own HTTP GET of http:// URLs (the address probe and the
// plug-in script download), so that no TLS library is loaded for them.
//
// `ParsePlainUrl` takes the plain URLs whose request it can write exactly as
// the agent has always sent them: scheme "http" (any case), no user
// information, a host name of letters, digits, "-", "_" and "." (kept as
// written), a dotted IPv4 address or an IPv6 address in brackets, each in its
// usual form, an optional port of 1 to 65535, printable ASCII only. The path
// loses its dot segments ("." and ".."), the fragment is dropped. Any other
// URL is nothing here: http_get.h hands it to libcurl.
//
// `PlainGet` sends one request, "GET <path>?<query> HTTP/1.1" with the
// fields Host and "Accept: */*", or through a proxy ("http://[user:password@]
// host:port", as proxy_choice.h gives it) the absolute form with Host,
// Proxy-Authorization (Basic, from the user information) when credentials are
// given, "Accept: */*" and "Proxy-Connection: Keep-Alive"; it reads the
// response with http_response.h and closes the connection. One time limit
// covers the whole exchange: the name lookup (run on a task of its own, since
// getaddrinfo has no limit), the connection to each address in the
// resolver's order, the request and the response. Redirects are answers like
// any other. Errors are worded as the agent's transfers have always worded
// them: "Could not resolve host: <host>" (or proxy), "Failed to connect to
// <host> port <port> after <n> ms: Couldn't connect to server", "Resolving
// timed out after <n> milliseconds", "Connection timed out after <n>
// milliseconds", "Operation timed out after <n> milliseconds with <k> bytes
// received" (or "with <k> out of <len> bytes received"), "Send failure: ...",
// "Recv failure: ...", and the reader's own.
//
// Blocking; any number of threads may call it at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/toolkits/sys/http_client/http_get.h"
#include "common/base/error.h"
#include "common/net/dial.h"

namespace agent::sys {

struct PlainUrl {
  std::string host;       // as written; an IPv6 address in brackets
  std::string port;       // "80" when the URL names none
  std::string authority;  // the host, with ":<port>" unless the port is 80
  std::string target;     // the path and the query
};

std::optional<PlainUrl> ParsePlainUrl(std::string_view url);

// `proxy` is "" for a direct connection.
common::Result<HttpResponse> PlainGet(const PlainUrl& url, std::string_view proxy,
                                      const HttpGetOptions& opt);

// Test seam: the lookup of host names (common::net::LookupEndpoints unless
// replaced; nullptr restores it). Addresses are never looked up.
using LookupFn = std::function<int(const std::string& host, const std::string& port,
                                   std::vector<common::net::Endpoint>* out)>;
void SetLookupForTest(LookupFn fn);

}  // namespace agent::sys
