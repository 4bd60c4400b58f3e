// Binding the functions of a library loaded with dlopen.
//
// The loaders of the libraries the agent binds on first use (libcurl,
// libcrypto) fill a table of function pointers from a handle, stopping at the
// first symbol the library lacks and naming it. Stateless; any thread.
#pragma once

#include <dlfcn.h>

#include <string>

namespace agent::sys {

// Points `fn` at the symbol `name` of the library `handle`; false (and
// `missing` = name) when the library has no such symbol.
template <class F>
bool BindSymbol(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (fn == nullptr) missing = name;
  return fn != nullptr;
}

// The dlerror text of the last failed dlopen, for the error a loader reports.
inline std::string DlError() {
  const char* why = dlerror();
  return why != nullptr ? why : "?";
}

}  // namespace agent::sys
