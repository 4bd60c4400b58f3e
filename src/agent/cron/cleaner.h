// The log cleaner: removes the process logger's old files from the log
// directory every 600 s.
//
// A pass removes every file beginning with `log.logprefix` that is older than
// `log.logretention` (at least 3600 s, written back), and of the younger ones
// keeps only the newest `log.logtotalsize / log.logsize` indexes. The file the
// logger writes now is never removed. It runs on its own task; it shares only
// the configuration record (under its lock) with the rest of the agent.
#pragma once

#include <string>

namespace agent::cron {

// The task body: cleanLog, then 600 s of sleep, for ever.
[[noreturn]] void CleanLog();

// One pass.
void cleanLog();

// The index a cleaner reads from a log file name: the name up to its first
// ".", without the prefix and the eight date characters, as a decimal number;
// 0 when that rest is empty, too short, or not a finite number.
double logIndex(const std::string& name, const std::string& prefix);

}  // namespace agent::cron
