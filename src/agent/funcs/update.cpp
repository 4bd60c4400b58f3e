/*
 * Implements the -u upload: PostUpdate loads libcurl, sends one POST of the text to the local
 * agent's /api/update under fixed time limits and with no proxy, and maps the transport result and
 * HTTP status to an exit status and a line. Update reads the configured port, prints that line and
 * exits with the status. The curl handle and header list are held by unique_ptrs whose deleters
 * call back into the loaded library, so both are freed on every return path.
 */
#include "agent/funcs/update.h"

#include <iostream>
#include <memory>

#include "agent/config/config.h"
#include "agent/toolkits/sys/dl/curl_lib.h"
#include "common/base/exit.h"

namespace agent::funcs {

namespace {

// Each deleter frees through the same CurlLib that made the object, so that library must outlive
// the unique_ptr.
struct EasyDeleter {
  const sys::CurlLib* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};
struct ListDeleter {
  const sys::CurlLib* lib;
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
};

// The libcurl write callback appends each received chunk to the std::string given as WRITEDATA and
// returns the full byte count, which tells libcurl the chunk was taken.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

UpdateOutcome failed(std::string reason) { return {1, "error: " + std::move(reason)}; }

}  // namespace

UpdateOutcome PostUpdate(const std::string& data, int64_t port) {
  // E.g. a 10-byte text gives status 1 and "invalid input " followed by the text, with no request
  // made.
  if (data.size() < kMinUpdateBytes) return {1, "invalid input " + data};

  auto lib = sys::Curl();
  if (!lib.ok()) return failed(lib.error().message());
  const sys::CurlLib& l = **lib;
  std::unique_ptr<CURL, EasyDeleter> c(l.easy_init(), EasyDeleter{&l});
  if (!c) return failed("cannot make an HTTP request");
  CURL* h = c.get();
  // No "Expect: 100-continue" for a large text: the body goes at once.
  std::unique_ptr<curl_slist, ListDeleter> headers(
      l.slist_append(l.slist_append(nullptr, "Content-Type: application/json"), "Expect:"),
      ListDeleter{&l});
  if (!headers) return failed("cannot make an HTTP request");

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/update";
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  l.easy_setopt(h, CURLOPT_URL, url.c_str());
  l.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // "" is libcurl's "no proxy at all"; it also keeps libcurl from taking one
  // from the environment. The agent is on this host.
  l.easy_setopt(h, CURLOPT_PROXY, "");
  l.easy_setopt(h, CURLOPT_NOPROXY, "*");
  l.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  l.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  l.easy_setopt(h, CURLOPT_TIMEOUT_MS,
                static_cast<long>(std::chrono::milliseconds(kOverallLimit).count()));
  l.easy_setopt(h, CURLOPT_POST, 1L);
  l.easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
  l.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  l.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  l.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  l.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  l.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = l.easy_perform(h);
  // The error buffer holds libcurl's detailed message when it wrote one; otherwise the generic
  // text for the code is used.
  if (rc != CURLE_OK) return failed(errbuf[0] != '\0' ? errbuf : l.easy_strerror(rc));
  long status = 0;
  l.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return {0, "success"};
  // Any other status, including other 2xx codes, is a failure whose line carries the response
  // body.
  return failed(body);
}

void Update(const std::string& data) {
  int64_t port = config::Read([](const config::GlobalConfig& cfg) { return cfg.Http.ListenPort; });
  UpdateOutcome out = PostUpdate(data, port);
  std::cout << out.line << std::endl;
  common::Exit(out.status);
}

}  // namespace agent::funcs
