// Throw-away host trees for the reader and collector tests: files written
// under a fresh temporary directory that is made the host root (the prefix of
// /proc, /sys and /etc paths) for the object's life.
//
// HostTree writes any file; ProcTree is a /proc tree of processes with their
// command line, stat line, threads and open descriptors, the host's boot
// time, total memory and pid_max. The host root is process-wide: one tree
// lives at a time, made and used by the test's own thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/hostpath.h"
#include "testing/temp_dir.h"

namespace agenttest {

class HostTree {
 public:
  HostTree() : root_(tmp_.path()) { common::SetHostRootForTest(root_.string()); }
  ~HostTree() { common::SetHostRootForTest(""); }
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  // Writes `text` to the host path `path` ("/proc/mounts"), making its
  // directories.
  void Write(const std::string& path, const std::string& text) const {
    auto p = Path(path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  void Remove(const std::string& path) const { std::filesystem::remove_all(Path(path)); }
  // Where the host path `path` lies in the tree.
  std::filesystem::path Path(const std::string& path) const {
    return root_ / path.substr(path.starts_with('/') ? 1 : 0);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  TempDir tmp_{"host_tree"};
  std::filesystem::path root_;
};

struct FakeProc {
  int32_t pid;
  std::vector<std::string> cmdline;  // written NUL-separated with a closing NUL
  char state = 'S';
  int32_t ppid = 1;
  int threads = 1;            // task ids pid, pid*1000+1, ...
  uint64_t startTicks = 100;  // clock ticks after boot
  int64_t rssPages = 256;
  int fds = 3;
  std::string comm = "fake";
};

class ProcTree : public HostTree {
 public:
  static constexpr int64_t kBootTime = 1699990000;
  static constexpr uint64_t kMemTotalKb = 8 * 1024 * 1024;  // 8 GiB

  ProcTree() {
    Write("/proc/stat",
          "cpu  1 2 3 4 5 6 7 8 9 10\nbtime " + std::to_string(kBootTime) + "\nprocesses 1\n");
    Write("/proc/meminfo", "MemTotal:       " + std::to_string(kMemTotalKb) + " kB\n");
    SetPidMax("32768\n");
  }

  void SetPidMax(const std::string& text) const { Write("/proc/sys/kernel/pid_max", text); }

  void Add(const FakeProc& p) const {
    const std::string dir = "/proc/" + std::to_string(p.pid);
    std::string cmd;
    for (const auto& a : p.cmdline) {
      cmd += a;
      cmd += '\0';
    }
    Write(dir + "/cmdline", cmd);
    // Fields 3.. of a stat line; only state, ppid, utime, stime, threads,
    // starttime and rss matter here.
    std::string stat = std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                       std::to_string(p.ppid) + " 1 1 0 -1 4194560 10 0 0 0 7 3 0 0 20 0 " +
                       std::to_string(p.threads) + " 0 " + std::to_string(p.startTicks) +
                       " 1000000 " + std::to_string(p.rssPages) +
                       " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 2 0 0\n";
    Write(dir + "/stat", stat);
    namespace fs = std::filesystem;
    for (int t = 0; t < p.threads; ++t) {
      int64_t tid = t == 0 ? p.pid : int64_t{p.pid} * 1000 + t;
      fs::create_directories(Path(dir + "/task/" + std::to_string(tid)));
    }
    fs::create_directories(Path(dir + "/fd"));
    for (int i = 0; i < p.fds; ++i) {
      fs::create_symlink("/dev/null", Path(dir + "/fd/" + std::to_string(i)));
    }
  }

  using HostTree::Remove;
  void Remove(int32_t pid) const { Remove("/proc/" + std::to_string(pid)); }
  // The tree's path of `hostPath`, as the process tests name it.
  std::filesystem::path path(const std::string& hostPath) const { return Path(hostPath); }
};

}  // namespace agenttest
