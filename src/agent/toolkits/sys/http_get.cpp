/*
 * Performs a GET through libcurl, with the proxy decided by proxy_choice rather than by libcurl.
 * ProxyForUrl splits the URL into scheme, host and port with libcurl's URL API and asks ProxyFor.
 * HttpGet passes the result to the easy handle, fetches without following redirects, and collects
 * the body into a Sink capped at MaxBody.
 */
#include "agent/toolkits/sys/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "agent/toolkits/sys/proxy.h"

namespace agent::sys {

namespace {

void globalInit() {
  // call_once runs curl_global_init exactly once, before any handle or URL object is made, even
  // when several threads arrive at once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::string part(CURLU* u, CURLUPart what, unsigned flags) {
  char* out = nullptr;
  // A missing part or any failure gives "", which ProxyForUrl treats as unusable.
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

struct Sink {
  std::string body;
  size_t max = 0;
  bool overflow = false;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // Returning a count other than `len` aborts the transfer; `overflow` lets HttpGet tell this case
  // apart from other write errors.
  if (sink->body.size() + len > sink->max) {
    sink->overflow = true;
    return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

common::Result<std::string> ProxyForUrl(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return common::Error("invalid URL");
  }
  std::string scheme = part(u.get(), CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") return common::Error("unsupported URL scheme");
  std::string host = part(u.get(), CURLUPART_HOST, 0);
  // CURLU_DEFAULT_PORT fills in the scheme's default port when the URL names none.
  std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty()) return common::Error("invalid URL: no host");
  return ProxyFor(ProxyFromEnvironment(scheme), host + ":" + port);
}

common::Result<HttpResponse> HttpGet(const std::string& url, const HttpGetOptions& opt) {
  auto proxy = ProxyForUrl(url);
  if (!proxy.ok()) return proxy.error();

  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return common::Error("curl: cannot make a handle");
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max = opt.MaxBody;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // CURLOPT_NOSIGNAL keeps libcurl from using signals, so several threads can transfer at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt.Timeout.count()));
  // "" is libcurl's "no proxy at all", which also keeps it from reading the
  // environment on its own.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  // The size limit stops a transfer early when the declared length is too large; onData catches
  // bodies that declare no length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.MaxBody));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // Both ways of exceeding the limit get the same error text, and this is checked before the
  // generic error.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return common::Error("response body exceeds " + std::to_string(opt.MaxBody) + " bytes");
  }
  if (rc != CURLE_OK) {
    // libcurl's texts name hosts only, never a user name or password of the URL.
    return common::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  HttpResponse rsp;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &rsp.Status);
  rsp.Body = std::move(sink.body);
  return rsp;
}

}  // namespace agent::sys
