// The process logger: levelled lines in rotating files of the log directory.
//
// Any task may log at any time and never touches the disk: a line's message
// is rendered in the caller's thread and moved, with the time it was made, onto
// a queue of 1000 lines; one writer thread per open file writes the header and
// the message (no copy of a long message is made on the way). A full queue
// makes the caller wait for room.
//
// Files are named <dir>/<prefix><YYYYMMDD><index><suffix>. The writer tests
// the file's size on every 100th line (the next index starts once the size
// limit is reached) and on every other line makes sure the current name still
// names its file, opening it afresh when it does not: a line of a new day goes
// to that day's file with the same index, a file removed by an operator comes
// back at the next line, one renamed away within a second.
//
// `InitLogger` may run while other threads log: a line handed to the old
// logger is either written to the old file before it is closed or goes to the
// new logger; no caller is left waiting on a closed logger.
//
// Line form: "[2026-12-14 16:47:06.21734] [WARN]" followed by the message; a
// line end is added when the message is not empty and lacks one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/strfmt.h"

namespace quillon::log {

enum Level : int { kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

constexpr int BUFFER_LEN = 1000;
constexpr int64_t defaultLogSize = 50;  // MB

// Makes or remakes the process logger. Empty texts take the defaults ("log",
// "quillon_", ".log"), a size below 1 takes 50 (MB), an empty level "DEBUG".
// When the log file cannot be opened it writes "Init Logger fail: <error>" on
// standard output and ends the process with status 255.
void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size, const std::string& level);

// The same, returning the error instead of ending the process.
common::Error TryInitLogger(const std::string& dir, const std::string& prefix,
                            const std::string& suffix, int64_t size, const std::string& level);

// "DEBUG"/"debug" 1, "INFO"/"info" 2, "WARN"/"warn" 3, "ERROR"/"error" 4,
// any other word 2.
int ParseLevel(std::string_view level);
void SetLogLevel(const std::string& level);

// The file name for an index and today's date; the name up to the date.
std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t idx);
std::string TodayLogPrefix(const std::string& dir, const std::string& prefix);
// The index in a log file name (see the logger's naming rule).
common::Result<int64_t> ParseIdx(const std::string& name, const std::string& dir,
                                 const std::string& prefix, const std::string& suffix);

// The path of the file the process logger writes now (empty before the first
// line or InitLogger). The log cleaner keeps it.
std::string CurrentFile();

// Formats the header of a line at the current time.
std::string Header(int level);

// Emits one line at `level` (message already rendered).
void Output(int level, std::string message);
bool Enabled(int level);

// Test hook: called in the caller's thread with the level and the message of
// every line that passes the level (before it is queued).
using Sink = std::function<void(int level, const std::string& message)>;
int AddSinkForTest(Sink sink);
void RemoveSinkForTest(int id);

// Writes every line queued so far and waits for it to reach the file (tests
// and the reload route only; the running agent never needs to).
void FlushForTest();

template <class... A>
void DEBUG(const A&... a) {
  if (Enabled(kDebug)) Output(kDebug, common::Sprintln(a...));
}
template <class... A>
void DEBUGF(std::string_view f, const A&... a) {
  if (Enabled(kDebug)) Output(kDebug, common::Sprintf(f, a...));
}
template <class... A>
void INFO(const A&... a) {
  if (Enabled(kInfo)) Output(kInfo, common::Sprintln(a...));
}
template <class... A>
void INFOF(std::string_view f, const A&... a) {
  if (Enabled(kInfo)) Output(kInfo, common::Sprintf(f, a...));
}
template <class... A>
void WARN(const A&... a) {
  if (Enabled(kWarn)) Output(kWarn, common::Sprintln(a...));
}
template <class... A>
void WARNF(std::string_view f, const A&... a) {
  if (Enabled(kWarn)) Output(kWarn, common::Sprintf(f, a...));
}
template <class... A>
void ERROR(const A&... a) {
  Output(kError, common::Sprintln(a...));
}
template <class... A>
void ERRORF(std::string_view f, const A&... a) {
  Output(kError, common::Sprintf(f, a...));
}

}  // namespace quillon::log
