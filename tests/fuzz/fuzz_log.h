// The process logger of a fuzz target whose code under test logs.
//
// The log goes to a folder of its own under a new temporary directory, and
// `EmptyLogDir` empties it every thousand inputs (the logger opens its file
// again when it is gone), so that a long hunt does not fill the disk. Called
// from the fuzzing thread only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "quillon/log/log.h"

namespace fuzz {

inline std::string& LogDir() {
  static auto& dir = *new std::string();
  return dir;
}

// Makes /tmp/<name>.XXXXXX and starts the logger (ERROR and above, files
// "<prefix>*.log") in its "log" folder; returns the directory made.
inline std::string StartLogger(const std::string& name, const std::string& prefix) {
  std::string dir = "/tmp/" + name + ".XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) FuzzFail("no temporary directory");
  LogDir() = dir + "/log";
  if (!quillon::log::TryInitLogger(LogDir(), prefix, ".log", 1, "ERROR").ok()) {
    FuzzFail("cannot start the logger");
  }
  return dir;
}

inline void EmptyLogDir() {
  static int inputs = 0;
  if (++inputs % 1000 != 0) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(LogDir(), ec)) {
    std::filesystem::remove(e.path(), ec);
  }
}

}  // namespace fuzz
