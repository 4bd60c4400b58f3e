// libcurl, bound on first use instead of at start-up.
//
// libcurl brings some thirty libraries with it (TLS, Kerberos, LDAP, SSH, ...)
// whose start-up code and pages would sit in the agent from the first moment,
// while its few transfers (https:// script downloads and probes, the upload
// client) may never run; plain http:// ones have a client of the agent's own.
// Curl() loads the library the first time such a transfer is made, runs
// curl_global_init once, and keeps it loaded from then on. The header's types and constants are
// used as they are; only the calls go through the table.
//
// Curl() may be called from any number of threads at once; the table it hands
// out never changes.
#pragma once

#include <curl/curl.h>

#include "common/base/error.h"

namespace agent::sys {

struct CurlLib {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library, or why it could not be loaded (the same error on every
// later call).
common::Result<const CurlLib*> Curl();

}  // namespace agent::sys
