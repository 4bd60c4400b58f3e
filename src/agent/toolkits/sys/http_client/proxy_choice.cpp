#include "agent/toolkits/sys/http_client/proxy_choice.h"

#include <cstdlib>
#include <optional>

#include "common/base/number.h"
#include "common/net/hostport.h"

namespace agent::sys {

using common::net::IpBytes;
using common::net::IsLoopback;
using common::net::ParseIp;
using common::net::SplitHostPort;

namespace {

// The second variable is read when the first is unset or empty; if both are missing, the result is
// "".
std::string env(const char* first, const char* second) {
  const char* v = std::getenv(first);
  if (v == nullptr || *v == '\0') v = std::getenv(second);
  return v != nullptr ? v : "";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986 userinfo: unreserved, sub-delims, ":" and percent escapes.
bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Percent escapes are only checked for syntax here. They stay escaped in the proxy URL, and
    // PlainGet decodes them.
    if (isAlnum(c) || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool validHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

bool validPort(std::string_view s) {
  // The value must be digits only, at most five of them, before the range check, so "0" and
  // "65536" fail and "+80" never reaches ParseInt64.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto v = common::ParseInt64(s);
  return v && *v >= 1 && *v <= 65535;
}

// The proxy URL, always "http://" (the tunnel is plain HTTP CONNECT), or the
// reason the setting is unusable.
common::Result<std::string> parseProxy(std::string_view value) {
  std::string_view rest = value;
  std::string defaultPort = "80";
  // A value without "://" is a bare authority and keeps the default port 80.
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, sep));
    if (scheme == "https") {
      defaultPort = "443";
    } else if (scheme != "http") {
      return common::Error("unsupported proxy scheme");
    }
    rest.remove_prefix(sep + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view userinfo;
  // The last "@" ends the user information, which validUserinfo then checks.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!validUserinfo(userinfo)) return common::Error("invalid user information");
    // gRPC decodes the escapes and then splits the authority at every "@":
    // an escaped "@" would make it drop the proxy without a word.
    if (lower(userinfo).find("%40") != std::string::npos) {
      return common::Error("unsupported user information: escaped '@'");
    }
  }
  std::string host;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return common::Error("invalid host");
    std::string_view inner = authority.substr(1, end - 1);
    // The text inside the brackets only needs to parse as an IP, and the brackets are put back
    // around it in the result.
    if (!ParseIp(inner)) return common::Error("invalid host");
    host = "[" + std::string(inner) + "]";
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return common::Error("invalid host");
      port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
    if (!validHostName(host)) return common::Error("invalid host");
  }
  if (port.empty()) {
    port = defaultPort;
  } else if (!validPort(port)) {
    return common::Error("invalid port");
  }
  std::string url = "http://";
  if (!userinfo.empty()) {
    url += userinfo;
    url += '@';
  }
  url += host;
  url += ':';
  url += port;
  return url;
}

bool cidrContains(std::string_view cidr, const IpBytes& ip) {
  size_t slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  auto bits = common::ParseInt64(cidr.substr(slash + 1));
  if (!net || !bits) return false;
  bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  int64_t prefix = *bits + (v4 ? 96 : 0);
  if (*bits < 0 || prefix > 128) return false;
  for (int64_t i = 0; i < prefix; ++i) {
    int byte = static_cast<int>(i / 8), bit = 7 - static_cast<int>(i % 8);
    if (((*net)[byte] >> bit & 1) != (ip[byte] >> bit & 1)) return false;
  }
  return true;
}

}  // namespace

// The HTTPS case prefers the capitalized variable and the HTTP case the lowercase one. Any other
// scheme gets no proxy but still gets the exception list.
ProxySetting ProxyFromEnvironment(std::string_view scheme) {
  std::string noProxy = env("NO_PROXY", "no_proxy");
  if (lower(scheme) == "https")
    return ProxySetting{env("HTTPS_PROXY", "https_proxy"), noProxy, "HTTPS"};
  if (lower(scheme) == "http")
    return ProxySetting{env("http_proxy", "HTTP_PROXY"), noProxy, "HTTP"};
  return ProxySetting{"", noProxy, ""};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return false;
  std::string host = lower(hp->first);
  const std::string& port = hp->second;
  std::optional<IpBytes> ip = ParseIp(host);
  // Entries are separated by commas, trimmed of spaces and tabs, and lowercased; empty entries are
  // skipped.
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string entry = lower(trim(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An entry containing "/" is always treated as a CIDR range and can match only IP hosts.
    if (entry.find('/') != std::string::npos) {
      if (ip && cidrContains(entry, *ip)) return true;
      continue;
    }
    std::string ehost = entry;
    std::string eport;
    auto ehp = SplitHostPort(entry);
    // An entry that is itself an IP, such as a bare "::1", is not split at its colons. An entry
    // like ":80" with an empty host is skipped.
    if (ehp.ok() && !ParseIp(entry)) {
      ehost = ehp->first;
      eport = ehp->second;
      if (ehost.empty()) continue;
    }
    if (auto eip = ParseIp(ehost)) {
      if (ip && *eip == *ip && (eport.empty() || eport == port)) return true;
      continue;
    }
    // "*.example.com" and ".example.com" match subdomains only, while "example.com" also matches
    // the name itself. Example: ".example.com" is a suffix of "a.example.com" but not of
    // "badexample.com".
    if (ehost.rfind("*.", 0) == 0) ehost.erase(0, 1);
    bool matchSelf = false;
    if (ehost[0] != '.') {
      matchSelf = true;
      ehost.insert(0, ".");
    }
    bool suffix = host.size() >= ehost.size() &&
                  host.compare(host.size() - ehost.size(), ehost.size(), ehost) == 0;
    if ((suffix || (matchSelf && host == ehost.substr(1))) && (eport.empty() || eport == port)) {
      return true;
    }
  }
  return false;
}

common::Result<std::string> ProxyFor(const ProxySetting& setting, std::string_view addr) {
  // With no proxy configured the connection goes direct; the empty string is a success, not an
  // error.
  if (setting.proxy.empty()) return std::string();
  auto hp = SplitHostPort(addr);
  if (hp.ok()) {
    std::string host = lower(hp->first);
    if (host == "localhost") return std::string();
    if (auto ip = ParseIp(host); ip && IsLoopback(*ip)) return std::string();
  }
  // The proxy value is parsed only after the exceptions. Its error names the variable group and
  // the reason, never the value itself.
  if (NoProxyMatches(setting.noProxy, addr)) return std::string();
  auto url = parseProxy(setting.proxy);
  if (!url.ok()) {
    return common::Error("invalid proxy address in the " + setting.name +
                         " proxy setting: " + url.error().message());
  }
  return url;
}

}  // namespace agent::sys
