// The proxy decision of single-send connections.
//
// The gray, string and relayed sends follow the environment's HTTPS proxy
// setting through an HTTP CONNECT tunnel; the HTTP proxy setting plays no
// part, and pooled connections never use a proxy. gRPC would read only the
// lower-case variables and silently go direct on a setting it cannot parse,
// so the decision is made here and handed to gRPC as a channel argument.
//
// The setting: "HTTPS_PROXY", or "https_proxy" when that is empty; the
// exceptions: "NO_PROXY", or "no_proxy" when that is empty. A proxy is
// "[http://|https://][user:password@]host[:port]" (the tunnel itself is
// always plain HTTP CONNECT; the port defaults to 80, or 443 for https://).
// The exceptions are a comma-separated list of "*", IP addresses, CIDR
// ranges and domain names, each optionally with ":port"; "example.com" and
// "*.example.com"/".example.com" cover the subdomains, the first also the
// name itself. Loopback addresses and "localhost" are always reached
// directly. The decision itself is the agent's shared one (toolkits/sys/
// http_client/proxy_choice.h) for the "https" scheme. Pure functions apart from reading the
// environment; thread-safe as long as nobody changes the environment
// meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::rpc {

struct ProxySetting {
  std::string httpsProxy;
  std::string noProxy;
};

// The setting of the current environment.
ProxySetting ProxyFromEnvironment();

// The proxy for a connection to `addr` ("host:port"): "" for a direct
// connection, otherwise "http://[userinfo@]host:port". A setting that names
// no usable proxy gives the error "invalid proxy address in the HTTPS proxy
// setting: <reason>", never the setting itself, which may carry a password.
common::Result<std::string> ProxyFor(const ProxySetting& setting, std::string_view addr);

// Whether the exception list lets `addr` go direct (exposed for tests).
bool NoProxyMatches(std::string_view noProxy, std::string_view addr);

}  // namespace agent::rpc
