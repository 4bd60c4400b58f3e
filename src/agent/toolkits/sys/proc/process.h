// The process reader of the proc file system: the list of processes and, per
// process, its command line, the fields of its stat file, its start time,
// resident memory, open descriptors and CPU time.
//
// Every path goes through the host root, so tests read a fixture tree. A
// process may end between the listing of /proc and the reading of its files;
// `Vanished` tells that case from a real read failure, so callers can pass
// such a process over. The reader keeps no state beyond the host's boot time,
// which it reads once per host root; all functions may run in any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/file/fd.h"

namespace agent::sys {

// The fields of /proc/<pid>/stat that the collectors use. They are taken
// after the last ")" of the line, since the command name in parentheses may
// hold blanks and parentheses itself.
struct ProcStatLine {
  std::string State;       // "R", "S", "D", "Z", "T", ...
  int32_t Ppid = 0;        // parent pid
  uint64_t Utime = 0;      // clock ticks in user mode
  uint64_t Stime = 0;      // clock ticks in kernel mode
  uint64_t Blkio = 0;      // clock ticks waiting for block I/O
  uint64_t StartTime = 0;  // clock ticks after boot at which the process started
  int64_t NumThreads = 0;
  int64_t RssPages = 0;  // resident pages
};

// The pids of the entries of /proc whose names are decimal numbers, in
// ascending order; a failure to list /proc is an error.
common::Result<std::vector<int32_t>> Pids();

// True when /proc/<pid> is gone: the process ended after it was listed.
bool Vanished(int32_t pid);

// The command line split at NUL bytes (the NUL that ends the last argument
// gives no empty argument). Empty for a kernel thread or a zombie.
common::Result<std::vector<std::string>> CmdlineSlice(int32_t pid);

// /proc/<pid>/stat parsed; a line that does not parse is an error.
common::Result<ProcStatLine> ReadProcStat(int32_t pid);
// The parse of one stat line (for tests and for callers that read it).
common::Result<ProcStatLine> ParseProcStat(std::string_view line);

// ReadProcStat and Vanished for the many processes of one pass: /proc is
// opened once (through the host root as it is at construction), each file is
// opened relative to it and read into one buffer, and the fields go into one
// vector, so a pass allocates nothing per process. Results and error texts
// are those of ReadProcStat and Vanished. One reader per pass and thread.
class ProcStatReader {
 public:
  ProcStatReader();

  common::Result<ProcStatLine> Read(int32_t pid);
  bool Vanished(int32_t pid);

 private:
  // "<pid>" or "<pid>/<file>", relative to /proc, in rel_.
  const char* relative(int32_t pid, std::string_view file);

  const std::string proc_;     // the host's "/proc/"
  const common::file::Fd fd_;  // /proc, or -1: then the path-based calls are used
  std::string rel_;
  std::string buf_;
  std::vector<std::string_view> fields_;
};

// The "btime" line of /proc/stat: the Unix second of the host's boot.
common::Result<int64_t> BootTime();

// Unix milliseconds at which the process started.
common::Result<int64_t> CreateTimeMs(int32_t pid);
common::Result<int64_t> CreateTimeMs(const ProcStatLine& st);

// Resident memory in bytes.
common::Result<uint64_t> RssBytes(int32_t pid);
uint64_t RssBytes(const ProcStatLine& st);

// Open descriptors whose link in /proc/<pid>/fd can be read.
common::Result<int32_t> NumFDs(int32_t pid);

// CPU seconds used so far: user, kernel and block-I/O wait time.
common::Result<double> CpuSeconds(int32_t pid);

// The host's total memory in bytes (MemTotal of /proc/meminfo).
common::Result<uint64_t> TotalMemoryBytes();

}  // namespace agent::sys
