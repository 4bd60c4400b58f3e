/*
 * Sends a GET through the agent's own client when `ParsePlainUrl` accepts the URL and through
 * libcurl otherwise, and chooses the proxy for both paths the same way, from the environment and
 * the target host and port.
 */
#include "agent/toolkits/sys/http_client/http_get.h"

#include "agent/toolkits/sys/http_client/curl_get.h"
#include "agent/toolkits/sys/http_client/plain_http.h"
#include "agent/toolkits/sys/http_client/proxy_choice.h"

namespace agent::sys {

// An empty URL counts as not needing libcurl, although `HttpGet` refuses it.
bool NeedsCurl(const std::string& url) { return !url.empty() && !ParsePlainUrl(url); }

common::Result<std::string> ProxyForUrl(const std::string& url) {
  // No address configured is the common case of the address probe; libcurl
  // refuses it alike.
  if (url.empty()) return common::Error("invalid URL");
  if (auto plain = ParsePlainUrl(url)) {
    // A URL the plain client accepts always takes the proxy named for "http".
    return ProxyFor(ProxyFromEnvironment("http"), plain->host + ":" + plain->port);
  }
  return CurlProxyForUrl(url);
}

common::Result<HttpResponse> HttpGet(const std::string& url, const HttpGetOptions& opt) {
  if (url.empty()) return common::Error("invalid URL");
  if (auto plain = ParsePlainUrl(url)) {
    // The proxy is settled before any connection, so a bad proxy setting fails the call without
    // network traffic.
    auto proxy = ProxyFor(ProxyFromEnvironment("http"), plain->host + ":" + plain->port);
    if (!proxy.ok()) return proxy.error();
    return PlainGet(*plain, *proxy, opt);
  }
  return CurlGet(url, opt);
}

}  // namespace agent::sys
