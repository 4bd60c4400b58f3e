// libcrypto's message digests, bound on first use instead of at start-up.
//
// The agent needs libcrypto for one thing, the MD5 check of plug-in scripts.
// Linked at start-up, the library costs over a megabyte of resident memory
// (its relocations and symbol tables) on every host, and its first digest
// brings in OpenSSL's providers: about 3 MiB more. Crypto() loads it the
// first time a digest is made and keeps it loaded; on hosts without plug-ins
// it is never loaded. The header's types are used as they are; only the
// calls go through the table.
//
// Crypto() may be called from any number of threads at once; the table it
// hands out never changes.
#pragma once

#include <openssl/evp.h>

#include "common/base/error.h"

namespace agent::sys {

struct CryptoLib {
  EVP_MD_CTX* (*md_ctx_new)();
  void (*md_ctx_free)(EVP_MD_CTX*);
  const EVP_MD* (*md5)();
  int (*digest_init_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*digest_update)(EVP_MD_CTX*, const void*, size_t);
  int (*digest_final_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

// The loaded library, or why it could not be loaded ("cannot load libcrypto:
// ..."; the same error on every later call).
common::Result<const CryptoLib*> Crypto();

}  // namespace agent::sys
