// What a test reads of a process's /proc/<pid>/status, for comparing the
// agent's own figures with the kernel's, and of the test process's own open
// files, for telling how far a reader has read. Callable from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace agenttest {

// A size field of the process's status ("VmRSS", "VmHWM", ...) in KiB; -1
// when it cannot be read.
inline int64_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t kb = -1;
  while (in >> key) {
    if (key == field + ":") {
      in >> kb;
      break;
    }
  }
  return kb;
}

// VmRSS of the process in MiB, rounded down; -1 when it cannot be read.
inline int64_t VmRssMiB(pid_t pid) {
  int64_t kb = StatusKiB(pid, "VmRSS");
  return kb < 0 ? -1 : kb >> 10;
}

// The file position of the test process's descriptors open on the file that
// `path` names (the same file even when renamed since), the largest when
// several are; -1 when none is. A reader that reads with read(2) has read up
// to there.
inline int64_t ReadOffset(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return -1;
  int64_t best = -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_dev != want.st_dev ||
        st.st_ino != want.st_ino) {
      continue;
    }
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    int64_t pos = -1;
    while (info >> key) {
      if (key == "pos:") {
        info >> pos;
        break;
      }
    }
    if (pos > best) best = pos;
  }
  return best;
}

}  // namespace agenttest
