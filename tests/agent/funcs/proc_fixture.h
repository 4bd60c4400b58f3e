// A fixture /proc tree for the process collectors: processes with their
// command line, stat line, threads and open descriptors, the host's boot
// time, total memory and pid_max. Made the host root for the fixture's life.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/toolkits/sys/host_fixture.h"

namespace agent::funcs::fixture {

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

class ProcTree {
 public:
  static constexpr int64_t kBootTime = 1699990000;
  static constexpr uint64_t kMemTotalKb = 8 * 1024 * 1024;  // 8 GiB

  ProcTree() {
    tree_.Write("/proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\nbtime " + std::to_string(kBootTime) +
                                  "\nprocesses 1\n");
    tree_.Write("/proc/meminfo", "MemTotal:       " + std::to_string(kMemTotalKb) + " kB\n");
    SetPidMax("32768\n");
  }

  void SetPidMax(const std::string& text) { tree_.Write("/proc/sys/kernel/pid_max", text); }

  void Add(const FakeProc& p) {
    const std::string dir = "/proc/" + std::to_string(p.pid);
    std::string cmd;
    for (const auto& a : p.cmdline) {
      cmd += a;
      cmd += '\0';
    }
    tree_.Write(dir + "/cmdline", cmd);
    // Fields 3.. of a stat line; only state, ppid, utime, stime, threads,
    // starttime and rss matter here.
    std::string stat = std::to_string(p.pid) + " (" + p.comm + ") " + p.state + " " +
                       std::to_string(p.ppid) + " 1 1 0 -1 4194560 10 0 0 0 7 3 0 0 20 0 " +
                       std::to_string(p.threads) + " 0 " + std::to_string(p.startTicks) +
                       " 1000000 " + std::to_string(p.rssPages) +
                       " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 2 0 0\n";
    tree_.Write(dir + "/stat", stat);
    namespace fs = std::filesystem;
    for (int t = 0; t < p.threads; ++t) {
      int64_t tid = t == 0 ? p.pid : int64_t{p.pid} * 1000 + t;
      fs::create_directories(path(dir + "/task/" + std::to_string(tid)));
    }
    fs::create_directories(path(dir + "/fd"));
    for (int i = 0; i < p.fds; ++i) {
      fs::create_symlink("/dev/null", path(dir + "/fd/" + std::to_string(i)));
    }
  }

  void Remove(int32_t pid) { tree_.Remove("/proc/" + std::to_string(pid)); }
  std::filesystem::path path(const std::string& hostPath) const {
    return tree_.Root() / hostPath.substr(1);
  }
  const agent::fixture::HostTree& Tree() const { return tree_; }

 private:
  agent::fixture::HostTree tree_;
};

}  // namespace agent::funcs::fixture
