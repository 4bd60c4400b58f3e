// The top-process reader of the shell probes.
//
// `Top` runs "top -bn1|head -20" (5 s limit) and takes the first five
// processes after the header line, leaving out top itself: for each, its pid,
// user, %CPU and %MEM from top's line, the number of entries of its
// descriptor directory (through "ls -f", so "." and ".." count) and its name,
// which `postProcessName` completes from /proc when top cut it. A failure of
// top fails the whole reader; a failure for one process only skips that
// process. Every command is run through the probe runner (probe_run.h).
//
// Only the pid, read as a decimal number first, goes from top's output into
// another command; a line whose pid is no number is skipped.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;
  double Mem = 0;
  double File = 0;
};

inline constexpr const char* kTopCmd = "top -bn1|head -20";

common::Result<std::vector<TopUsage>> Top();

// The name of the process: `name` itself unless top cut it (a trailing "+"),
// then the "Name:" of /proc/<pid>/status when that can be read.
std::string postProcessName(uint32_t pid, const std::string& name);

}  // namespace agent::sys
