#include <curl/curl.h>

#include <mutex>

#include "agent/funcs/self_metrics.h"

namespace agent::funcs {

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

bool CheckAddr(const std::string& wholePath) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (h == nullptr) return false;
  curl_easy_setopt(h, CURLOPT_URL, wholePath.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // The whole exchange, redirects included, within 5 s; no signals, since
  // the agent's other tasks keep running.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  // Proxies: libcurl takes them from the environment for the address's
  // scheme ("http_proxy", "HTTPS_PROXY", ... with "no_proxy").
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return rc == CURLE_OK;
}

}  // namespace agent::funcs
