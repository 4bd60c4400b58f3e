// A fresh temporary directory for one test or fixture, removed with its tree
// when the object goes.
//
// The directory is made with mkdtemp (mode 0700, a name nobody else holds)
// under $TMPDIR, or /tmp when that is unset, and is named after what the test
// passes ("cgroup" gives "/tmp/cgroup.Ab3xYz"), by default after the test
// program, so that a tree left by a crash tells whose it is. When it cannot be
// made the process ends at once with a message on standard error: a test that
// went on would write its files into whatever its empty path resolves to.
//
// The object is neither copied nor moved; the path it hands out never
// changes, so any thread may read it while the object lives. Removal ignores
// errors (a test may have removed the tree itself).
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace agenttest {

class TempDir {
 public:
  explicit TempDir(std::string_view name = program_invocation_short_name) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
    while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
    tmpl += "/";
    tmpl += name;
    tmpl += ".XXXXXX";
    const std::string wanted = tmpl;  // mkdtemp may change the copy it fails on
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "cannot make the temporary directory %s: %s\n", wanted.c_str(),
                   std::strerror(errno));
      std::fflush(stderr);
      std::abort();
    }
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const {
    std::string out = path_;
    out += '/';
    out += name;
    return out;
  }
  // Writes `text` to `name` inside the directory (its directories made, the
  // file replaced) and returns the file's path.
  std::string Write(std::string_view name, std::string_view text) const {
    std::string p = *this / name;
    std::filesystem::path parent = std::filesystem::path(p).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace agenttest
