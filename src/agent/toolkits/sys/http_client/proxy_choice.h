// The agent's own proxy decision for its outgoing connections.
//
// gRPC and libcurl would each read the proxy variables in their own way (and
// gRPC silently goes direct on a setting it cannot parse), so the agent
// decides here and hands the result to them.
//
// The setting for a scheme: "https" reads "HTTPS_PROXY", or "https_proxy"
// when that is empty; "http" reads "http_proxy", or "HTTP_PROXY" when that is
// empty; other schemes have none. The exceptions: "NO_PROXY", or "no_proxy"
// when that is empty. A proxy is "[http://|https://][user:password@]host[:port]"
// (reached by plain HTTP; the port defaults to 80, or 443 for https://).
// The exceptions are a comma-separated list of "*", IP addresses, CIDR
// ranges and domain names, each optionally with ":port"; "example.com" and
// "*.example.com"/".example.com" cover the subdomains, the first also the
// name itself. Loopback addresses and "localhost" are always reached
// directly. Pure functions apart from reading the environment; thread-safe
// as long as nobody changes the environment meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

struct ProxySetting {
  std::string proxy;    // the proxy variable's value, "" for none
  std::string noProxy;  // the exception list
  std::string name;     // "HTTPS" or "HTTP", for the error text
};

// The setting of the current environment for URLs of `scheme`.
ProxySetting ProxyFromEnvironment(std::string_view scheme);

// The proxy for a connection to `addr` ("host:port"): "" for a direct
// connection, otherwise "http://[userinfo@]host:port". A setting that names
// no usable proxy gives the error "invalid proxy address in the <name> proxy
// setting: <reason>", never the setting itself, which may carry a password.
common::Result<std::string> ProxyFor(const ProxySetting& setting, std::string_view addr);

// Whether the exception list lets `addr` go direct (exposed for tests).
bool NoProxyMatches(std::string_view noProxy, std::string_view addr);

}  // namespace agent::sys
