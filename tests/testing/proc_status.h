// What a test reads of a process's /proc/<pid>/status, for comparing the
// agent's own figures with the kernel's. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

}  // namespace agenttest
