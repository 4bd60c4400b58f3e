// A throw-away host tree for the reader and collector tests: files written
// under a fresh temporary directory that is made the host root for the
// fixture's life.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/hostpath.h"
#include "testing/temp_dir.h"

namespace agent::fixture {

class HostTree {
 public:
  HostTree() : root_(tmp_.path()) { common::SetHostRootForTest(root_.string()); }
  ~HostTree() { common::SetHostRootForTest(""); }
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  // Writes `text` to the host path `path` ("/proc/mounts"), making its
  // directories.
  void Write(const std::string& path, const std::string& text) const {
    auto p = root_ / path.substr(path.starts_with('/') ? 1 : 0);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  void Remove(const std::string& path) const {
    std::filesystem::remove_all(root_ / path.substr(path.starts_with('/') ? 1 : 0));
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  agenttest::TempDir tmp_{"host_tree"};
  std::filesystem::path root_;
};

}  // namespace agent::fixture
