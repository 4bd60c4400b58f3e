// What a test reads of a process's /proc/<pid>/status, for comparing the
// agent's own figures with the kernel's. Callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace agenttest {

// VmRSS of the process in MiB, rounded down; -1 when it cannot be read.
inline int64_t VmRssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  int64_t kb = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      break;
    }
  }
  return kb < 0 ? -1 : kb >> 10;
}

}  // namespace agenttest
