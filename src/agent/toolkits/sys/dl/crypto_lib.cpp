/*
 * Loads libcrypto and binds its six digest functions the first time Crypto is called. The result
 * lives in a function-local static, which the language initialises once even under concurrent
 * calls, so every call returns the same table or the same error.
 */
#include "agent/toolkits/sys/dl/crypto_lib.h"

#include <dlfcn.h>

#include <string>

#include "agent/toolkits/sys/dl/dl_bind.h"

namespace agent::sys {

namespace {

struct Loaded {
  CryptoLib lib{};
  common::Error err;
};

Loaded load() {
  Loaded out;
  // The soname the headers were built for; never unloaded.
  void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    out.err = common::Error("cannot load libcrypto: " + DlError());
    return out;
  }
  CryptoLib& l = out.lib;
  std::string missing;
  // && stops at the first symbol that is absent, so missing names just that one.
  const bool all = BindSymbol(h, "EVP_MD_CTX_new", l.md_ctx_new, missing) &&
                   BindSymbol(h, "EVP_MD_CTX_free", l.md_ctx_free, missing) &&
                   BindSymbol(h, "EVP_md5", l.md5, missing) &&
                   BindSymbol(h, "EVP_DigestInit_ex", l.digest_init_ex, missing) &&
                   BindSymbol(h, "EVP_DigestUpdate", l.digest_update, missing) &&
                   BindSymbol(h, "EVP_DigestFinal_ex", l.digest_final_ex, missing);
  if (!all) out.err = common::Error("cannot load libcrypto: no " + missing);
  return out;
}

}  // namespace

common::Result<const CryptoLib*> Crypto() {
  // load runs only once; a failure is never retried.
  static const Loaded loaded = load();
  if (!loaded.err.ok()) return loaded.err;
  return &loaded.lib;
}

}  // namespace agent::sys
