/*
 * Does the libcurl side of the agent's GET. `CurlProxyForUrl` parses the URL with libcurl's URL
 * interface to get its scheme, host and port, then asks the shared proxy choice. `CurlGet` calls
 * it first, so a bad URL or proxy setting fails before any easy handle exists. It then sets up one
 * handle with the proxy, time limit and size cap and gathers the body through `onData`, turning
 * libcurl's failures into error texts. The URL and easy handles are released by deleters that call
 * back into the loaded library table.
 */
#include "agent/toolkits/sys/http_client/curl_get.h"

#include <memory>

#include "agent/toolkits/sys/dl/curl_lib.h"
#include "agent/toolkits/sys/http_client/proxy_choice.h"

namespace agent::sys {

namespace {

// The cleanup functions live in the loaded library, so each deleter carries a pointer to its
// table.
struct UrlDeleter {
  const CurlLib* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};
struct EasyDeleter {
  const CurlLib* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};

// Any failure, or a missing part, yields "", which callers treat as absent; a string allocated by
// libcurl is copied and then freed through libcurl's own free.
std::string part(const CurlLib& lib, CURLU* u, CURLUPart what, unsigned flags) {
  char* out = nullptr;
  if (lib.url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  lib.free(out);
  return s;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool overflow = false;
};

// Write callback: appends while the body stays within `max` and records an overflow so the caller
// can tell it apart from other write errors.
size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // With max 10, a body of 8 and a piece of 4, 12 > 10 sets overflow and nothing of the piece is
  // kept.
  if (sink->body.size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

common::Result<std::string> CurlProxyForUrl(const std::string& url) {
  auto lib = Curl();
  if (!lib.ok()) return lib.error();
  const CurlLib& l = **lib;
  std::unique_ptr<CURLU, UrlDeleter> u(l.url(), UrlDeleter{&l});
  if (!u || l.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return common::Error("invalid URL");
  }
  std::string scheme = part(l, u.get(), CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") return common::Error("unsupported URL scheme");
  std::string host = part(l, u.get(), CURLUPART_HOST, 0);
  std::string port = part(l, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty()) return common::Error("invalid URL: no host");
  return ProxyFor(ProxyFromEnvironment(scheme), host + ":" + port);
}

common::Result<HttpResponse> CurlGet(const std::string& url, const HttpGetOptions& opt) {
  // Deciding the proxy first also loads libcurl and checks the scheme and host before any handle
  // is made.
  auto proxy = CurlProxyForUrl(url);
  if (!proxy.ok()) return proxy.error();
  // Loaded by CurlProxyForUrl already.
  auto lib = Curl();
  if (!lib.ok()) return lib.error();
  const CurlLib& l = **lib;

  std::unique_ptr<CURL, EasyDeleter> c(l.easy_init(), EasyDeleter{&l});
  if (!c) return common::Error("curl: cannot make a handle");
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = opt.MaxBody;
  l.easy_setopt(h, CURLOPT_URL, url.c_str());
  l.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  l.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time limit, which matters since several threads may
  // call this at once.
  l.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  l.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.Timeout.count()));
  // "" is libcurl's "no proxy at all", which also keeps it from reading the
  // environment on its own.
  l.easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  // Lets libcurl refuse a body whose announced length is over the cap before reading it; `onData`
  // catches bodies with no announced length.
  l.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.MaxBody));
  l.easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  l.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  l.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = l.easy_perform(h);
  // Both ways of exceeding the cap are reported with one message.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return common::Error("response body exceeds " + std::to_string(opt.MaxBody) + " bytes");
  }
  if (rc != CURLE_OK) {
    // libcurl's texts name hosts only, never a user name or password of the URL.
    return common::Error(errbuf[0] != '\0' ? errbuf : l.easy_strerror(rc));
  }
  HttpResponse rsp;
  // The status is read only after a successful transfer.
  l.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rsp.Status);
  rsp.Body = std::move(sink.body);
  return rsp;
}

}  // namespace agent::sys
