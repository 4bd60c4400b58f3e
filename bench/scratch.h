// Where a benchmark writes its files (log files, buffer files): a directory
// of its own under /tmp, made on first use and removed when the program ends
// through main's return (benchmark_main's or its own). A program that ends
// with _exit removes it itself.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "quillon/log/log.h"

namespace bench {

class Scratch {
 public:
  static const std::string& Dir() {
    static Scratch s;
    return s.path_;
  }
  static void Remove() {
    std::error_code ec;
    std::filesystem::remove_all(Dir(), ec);
  }

  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  Scratch() {
    char tmpl[] = "/tmp/bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  std::string path_;
};

// The process logger writing into a fresh "log" directory of the scratch
// directory at `level`, never into the working directory.
inline void LogInScratch(const std::string& level) {
  const std::string dir = Scratch::Dir() + "/log";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  if (!quillon::log::TryInitLogger(dir, "bench_", ".log", 50, level).ok()) std::abort();
}

}  // namespace bench
