/*
 * Thin adapters that map the RPC layer's proxy setting onto the shared HTTP client proxy decision,
 * always reading the environment for the https scheme.
 */
#include "agent/grpc/single_send_proxy.h"

#include "agent/toolkits/sys/http_client/proxy_choice.h"

namespace agent::rpc {

ProxySetting ProxyFromEnvironment() {
  sys::ProxySetting s = sys::ProxyFromEnvironment("https");
  return ProxySetting{s.proxy, s.noProxy};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view addr) {
  return sys::NoProxyMatches(noProxy, addr);
}

common::Result<std::string> ProxyFor(const ProxySetting& setting, std::string_view addr) {
  // The RPC setting carries no scheme of its own, so "HTTPS" is supplied to the shared setting on
  // every call.
  return sys::ProxyFor(sys::ProxySetting{setting.httpsProxy, setting.noProxy, "HTTPS"}, addr);
}

}  // namespace agent::rpc
