/*
 * Loads libcurl on the first Curl() call, binds the functions the agent uses into a table, runs
 * the library's global init, and keeps either the table or the first error in a static that every
 * later call returns.
 */
#include "agent/toolkits/sys/dl/curl_lib.h"

#include <dlfcn.h>

#include <string>

#include "agent/toolkits/sys/dl/dl_bind.h"

namespace agent::sys {

namespace {

// The table counts only while err is ok; after a failure some of its pointers may already be
// bound.
struct Loaded {
  CurlLib lib{};
  common::Error err;
};

Loaded load() {
  Loaded out;
  // The soname the headers were built for; never unloaded, so the handle is
  // kept by the loader alone.
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    out.err = common::Error("cannot load libcurl: " + DlError());
    return out;
  }
  CurlLib& l = out.lib;
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  // The && chain stops at the first unbound symbol, so missing names that one; curl_global_init
  // goes into a local because it is called only here.
  const bool all = BindSymbol(h, "curl_global_init", global_init, missing) &&
                   BindSymbol(h, "curl_easy_init", l.easy_init, missing) &&
                   BindSymbol(h, "curl_easy_setopt", l.easy_setopt, missing) &&
                   BindSymbol(h, "curl_easy_perform", l.easy_perform, missing) &&
                   BindSymbol(h, "curl_easy_getinfo", l.easy_getinfo, missing) &&
                   BindSymbol(h, "curl_easy_cleanup", l.easy_cleanup, missing) &&
                   BindSymbol(h, "curl_easy_strerror", l.easy_strerror, missing) &&
                   BindSymbol(h, "curl_url", l.url, missing) &&
                   BindSymbol(h, "curl_url_set", l.url_set, missing) &&
                   BindSymbol(h, "curl_url_get", l.url_get, missing) &&
                   BindSymbol(h, "curl_url_cleanup", l.url_cleanup, missing) &&
                   BindSymbol(h, "curl_free", l.free, missing) &&
                   BindSymbol(h, "curl_slist_append", l.slist_append, missing) &&
                   BindSymbol(h, "curl_slist_free_all", l.slist_free_all, missing);
  if (!all) {
    out.err = common::Error("cannot load libcurl: no " + missing);
    return out;
  }
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // easy_strerror is bound by this point, so the init failure is worded by libcurl itself.
    out.err = common::Error(std::string("cannot load libcurl: ") + l.easy_strerror(rc));
  }
  return out;
}

}  // namespace

common::Result<const CurlLib*> Curl() {
  // A function-local static is initialized once, with concurrent first callers waiting for it, so
  // a failed load is kept rather than retried.
  static const Loaded loaded = load();
  if (!loaded.err.ok()) return loaded.err;
  return &loaded.lib;
}

}  // namespace agent::sys
