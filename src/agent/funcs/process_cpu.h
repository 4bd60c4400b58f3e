// CPU percentages of processes and their samplers.
//
// `GProcessCPUMap` (package_state.h) holds the latest percentage per pid.
// Two samplers fill it: `UpdateCommonProcessStat` for the pids of the
// "ps aux" lines that name a watched process, `UpdateProcessStat` for the
// agent itself and its updater. Each measurement takes 1 s (the CPU time of
// the process over one second of wall time), one pid after the other.
// Readers are the watched-process collector and the self metrics.
//
// All functions may be called from any thread; the map is written under the
// exclusive side of its lock and read under the shared side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace agent::funcs {

// Stores the percentage of the pid.
void addProcessStat(int32_t pid, double cpu);
// The stored percentage, or (logged) "[getProcessStat] GProcessCPUMap no this pid".
common::Result<double> getProcessStat(int32_t pid);

// The process's CPU percentage over 1 s (200 for a process busy on two CPUs);
// 0 after a logged failure.
double GetPIDCPUPercent(int32_t pid);

// Resident memory in MiB, rounded down.
common::Result<int32_t> GetMemUsage(int32_t pid);

// The lines of `bytesData` that contain `process`.
std::vector<std::string> getProcessBytes(std::string_view bytesData, std::string_view process);

// One pass of the watched-process CPU sampler.
void UpdateCommonProcessStat();
// One pass of the own-process sampler.
void UpdateProcessStat();

}  // namespace agent::funcs
