// Kernel lines of the system log, and the kernel-log record file.
//
// `analysisKlogString` turns one line of the system log ("Jan  5 10:00:01
// host kernel: [12.5] text") into a kernel record: the line's time in Unix
// seconds, the facility "kernel" and the message after the kernel's own time
// stamp. Lines of other programs, lines of fewer than 6 blank-separated
// tokens and lines whose time cannot be read give none.
//
// `formatTime` reads the month (English three-letter name, whatever the
// locale), day and time of day of a line as a time of the current year in the
// host's local time zone; a time more than one day ahead of now belongs to the
// previous year (a log read across New Year). "Now" is the process clock.
//
// The record file holds the decimal Unix second of the last kernel line the
// watcher processed and nothing else; `readOrWriteData` reads it or rewrites
// it whole (mode 0644 when created).
//
// All functions are thread-safe; the record file has one writer, the watcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

struct klogInfo {
  int64_t timeStamp = 0;
  std::string facility;
  std::string message;
};

std::optional<klogInfo> analysisKlogString(std::string_view text);

// The Unix second of "<month> <day> <timeInfo>".
common::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view timeInfo);

// True when the text holds a kernel time stamp such as "[12345.678901]".
bool hasKernelTimeStamp(std::string_view token);

enum RecordOption { Read = 0, Write = 1 };

// Read: the stored second (errors are logged; the caller goes on from 0).
// Write: stores `logTime` and gives it back. Any other option: "bad option".
common::Result<int64_t> readOrWriteData(int64_t logTime, int option, const std::string& dir);

// Replaces the whole content of the file `name` by `content`.
common::Error writeDateToFile(const std::string& name, std::string_view content);

}  // namespace agent::sys
