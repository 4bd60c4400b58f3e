// What the fuzz targets share: how a target reports a broken promise.
//
// A target checks what the parser promises beyond "no crash" (a round trip,
// agreement with a reference) with `FuzzCheck`; a failed check prints what
// went wrong and aborts, so that libFuzzer keeps the input as a crash file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void FuzzFail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

inline void FuzzCheck(bool ok, std::string_view what) {
  if (!ok) FuzzFail(what);
}

}  // namespace fuzz
