/*
 * Runs the ss/awk probe and turns its "<state> <count>" lines into counts for the three tracked
 * TCP states.
 */
#include "agent/toolkits/sys/exec/socket_stat.h"

#include <chrono>

#include "agent/toolkits/sys/exec/probe_run.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"

namespace agent::sys {

std::map<std::string, double> parseSocketStat(std::string_view out) {
  static constexpr std::string_view kStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};
  std::map<std::string, double> counts;
  // The zeros keep all three keys present when a state has no sockets or the output is empty.
  for (auto s : kStates) counts[std::string(s)] = 0;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    for (auto s : kStates) {
      if (!line.starts_with(s)) continue;
      auto f = Fields(line);
      // A line without a count leaves the zero in place; a count that does not parse also gives 0.
      if (f.size() < 2) break;
      counts[std::string(s)] = common::ParseDouble(f[1]).value_or(0);
      break;
    }
  }
  return counts;
}

common::Result<std::map<std::string, double>> SocketStatSummary() {
  ProbeRun r = RunProbe("SocketStatSummary", kSocketStatCmd, std::chrono::seconds(3));
  if (!r.Err.ok()) return r.Err;
  return parseSocketStat(r.Out);
}

}  // namespace agent::sys
