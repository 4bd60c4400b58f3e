// The TCP-state reader of the shell probes.
//
// `SocketStatSummary` counts the host's TCP sockets by state through
// "ss -tan" and awk (3 s limit) and gives the counts of "ESTAB", "TIME-WAIT"
// and "CLOSE-WAIT", always all three (0 unless the command reports them). A
// failed run is logged and gives its error. Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent::sys {

inline constexpr const char* kSocketStatCmd =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";

common::Result<std::map<std::string, double>> SocketStatSummary();

// The counts in the command's output ("<state> <count>" per line).
std::map<std::string, double> parseSocketStat(std::string_view out);

}  // namespace agent::sys
