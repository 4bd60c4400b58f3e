// The kernel-log watcher.
//
// `CollectKernelLog` waits until the first keyword rules have arrived, then
// follows the system log (from its start, across rotation and truncation),
// matches every kernel line that is not older than the second kept in the
// record file "<dir>/kernel.record" against the rules and appends the name of
// the matching rule to the store (match_store.h). After each kernel line it
// processed, the line's second is kept in the record file, so that a restart
// does not count older lines again (lines of that very second are counted
// again). It runs in a task of its own for the life of the process.
//
// The system log is "/var/log/messages"; the environment variable
// AGENT_TEST_SYSLOG, unset on a real host, names another file for tests of
// the built agent.
#pragma once

#include <atomic>
#include <string>

namespace agent::sys {

std::string SyslogPath();

// Never returns.
[[noreturn]] void CollectKernelLog(std::string dir);

// The watcher after the rules arrived: follows `path`, keeping the record in
// `record`, until `stop` (if given) becomes true.
void watchKernelLog(const std::string& path, const std::string& record,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace agent::sys
