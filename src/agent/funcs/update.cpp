#include "agent/funcs/update.h"

#include <curl/curl.h>

#include <iostream>
#include <memory>
#include <mutex>

#include "agent/config/config.h"
#include "common/base/exit.h"

namespace agent::funcs {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

UpdateOutcome failed(std::string reason) { return {1, "error: " + std::move(reason)}; }

}  // namespace

UpdateOutcome PostUpdate(const std::string& data, int64_t port) {
  if (data.size() < kMinUpdateBytes) return {1, "invalid input " + data};

  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return failed("cannot make an HTTP request");
  CURL* h = c.get();
  // No "Expect: 100-continue" for a large text: the body goes at once.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(curl_slist_append(nullptr, "Content-Type: application/json"), "Expect:"));
  if (!headers) return failed("cannot make an HTTP request");

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // "" is libcurl's "no proxy at all"; it also keeps libcurl from taking one
  // from the environment. The agent is on this host.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kOverallLimit).count()));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return failed(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return {0, "success"};
  return failed(body);
}

void Update(const std::string& data) {
  int64_t port = config::Read([](const config::GlobalConfig& cfg) { return cfg.Http.ListenPort; });
  UpdateOutcome out = PostUpdate(data, port);
  std::cout << out.line << std::endl;
  common::Exit(out.status);
}

}  // namespace agent::funcs
