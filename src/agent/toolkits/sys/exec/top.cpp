/*
 * Runs top once and reads the process lines after its header, keeping at most five that have a
 * readable decimal pid. For each kept pid it runs a second command to count the entries of the
 * process's descriptor directory, takes the user, %CPU and %MEM from top's columns, and completes
 * a cut name through `postProcessName`. A failing top command fails the whole call; any later
 * failure only drops that process.
 */
#include "agent/toolkits/sys/exec/top.h"

#include <chrono>

#include "agent/toolkits/sys/exec/probe_run.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/base/strfmt.h"
#include "quillon/log/log.h"

namespace agent::sys {

namespace {

// Each command run here, top or a per-process probe, is ended after five seconds.
constexpr auto kLimit = std::chrono::seconds(5);
// Counts pids that passed the number check, not entries returned: a process dropped afterwards
// still uses up one of the five.
constexpr size_t kTopN = 5;

// Logs an unparsable field together with its name and yields nothing, so the caller only has to
// skip the process.
std::optional<double> number(std::string_view what, std::string_view text) {
  auto v = common::ParseDouble(text);
  if (!v) quillon::log::ERROR("[sys][top] can not read", what, "as a number:", NumberError(text));
  return v;
}

}  // namespace

std::string postProcessName(uint32_t pid, const std::string& name) {
  // Top marks a command it cut short with a trailing '+'; any other name is returned as given,
  // with no probe run.
  if (!name.ends_with('+')) return name;
  ProbeRun r =
      RunProbe("postProcessName",
               common::Sprintf("grep 'Name:' /proc/%d/status |awk '{print $2}'", pid), kLimit);
  if (r.TimedOut || !r.Err.ok()) return name;
  std::string out;
  // Drops every CR and LF, so an output of "bash\n" becomes "bash".
  for (char c : r.Out) {
    if (c != '\n' && c != '\r') out += c;
  }
  // An empty output, for example when the process has already exited, falls back to top's own
  // text.
  return out.empty() ? name : out;
}

common::Result<std::vector<TopUsage>> Top() {
  ProbeRun r = RunProbe("Top", kTopCmd, kLimit);
  if (!r.Err.ok()) return r.Err;
  std::vector<TopUsage> out;
  bool header = false;
  size_t taken = 0;
  std::string_view rest = r.Out;
  while (!rest.empty() && taken < kTopN) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line with no line end empties `rest`, so the loop ends after handling it.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!header) {
      // Every line before the header, and the header line itself, is skipped.
      header = line.find("PID USER") != std::string_view::npos;
      continue;
    }
    auto f = Fields(line);
    // The command is the twelfth column (index 11), %CPU the ninth and %MEM the tenth; a shorter
    // line, or top's own row, is skipped.
    if (f.size() < 12 || f[11] == "top") continue;
    // The pid is the only text of top's output that goes into a command, so
    // it must be a plain decimal number before anything is built with it.
    auto pid = common::ParseUint64(f[0]);
    if (!pid || *pid > UINT32_MAX || f[0].find_first_not_of("0123456789") != std::string::npos) {
      quillon::log::ERROR("[sys][top] can not read the pid as a number:", NumberError(f[0]));
      continue;
    }
    // Counted before the descriptor probe, so that probe or a bad %CPU or %MEM still uses up this
    // slot.
    ++taken;
    ProbeRun fd = RunProbe("Top", common::Sprintf("ls -f /proc/%d/fd/|wc -l", *pid), kLimit);
    if (!fd.Err.ok()) continue;
    auto files = number("the descriptor count", TrimSpace(fd.Out));
    if (!files) continue;
    auto cpu = number("%CPU", f[8]);
    if (!cpu) continue;
    auto mem = number("%MEM", f[9]);
    if (!mem) continue;
    TopUsage u;
    u.Pid = static_cast<uint32_t>(*pid);
    u.User = std::string(f[1]);
    u.Cpu = *cpu;
    u.Mem = *mem;
    u.File = *files;
    u.Process = postProcessName(u.Pid, std::string(f[11]));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace agent::sys
