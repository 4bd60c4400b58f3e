/*
 * Parses /proc/stat into a ProcStat. CurrentProcStat reads the file through a ProcFile that is
 * kept for the life of the process and parses the text in a callback. Each line is first filtered
 * on its first field and then split into fields. It is stored either as a cpu entry under its name
 * or as one of the four counters.
 */
#include "agent/funcs/proc_stat.h"

#include <string_view>
#include <vector>

#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/file/proc_file.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// The blank- or tab-separated fields of a line, into `out` (emptied first).
void fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view firstField(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  size_t end = i;
  while (end < line.size() && !isBlank(line[end])) ++end;
  return line.substr(i, end - i);
}

// The lines the reading below takes anything from.
bool wanted(std::string_view first) {
  // The prefix test accepts "cpu" and every "cpuN" line.
  return first.substr(0, 3) == "cpu" || first == "ctxt" || first == "processes" ||
         first == "procs_running" || first == "procs_blocked";
}

CpuUsage parseCpuFields(const std::vector<std::string_view>& f) {
  CpuUsage u;
  uint64_t* columns[] = {&u.User, &u.Nice,    &u.System, &u.Idle, &u.Iowait,
                         &u.Irq,  &u.SoftIrq, &u.Steal,  &u.Guest};
  // Columns from 1 onward are numbers, and each parsed one adds to Total. Only the first nine fill
  // named fields, so a tenth numeric column adds to Total alone.
  for (size_t i = 1; i < f.size(); ++i) {
    auto v = common::ParseUint64(f[i]);
    if (!v) {
      quillon::log::WARN("[funcs][parseCpuFields] can not parse uint64:",
                         common::Error("invalid number \"" + std::string(f[i]) + "\""));
      // An unparsable column is logged and left out of both its own field and Total.
      continue;
    }
    u.Total += *v;
    if (i <= 9) *columns[i - 1] = *v;
  }
  return u;
}

}  // namespace

common::Result<ProcStat> CurrentProcStat() {
  static common::file::ProcFile& file = *new common::file::ProcFile("/proc/stat");
  auto got = file.Read([](std::string_view text) -> common::Result<ProcStat> {
    ProcStat ps;
    std::vector<std::string_view> f;
    for (std::string_view line; sys::NextLine(text, line);) {
      // Lines of no interest (the long "intr" and "softirq" lines above all)
      // are passed over on their first field, before being split whole.
      if (!wanted(firstField(line))) continue;
      fields(line, f);
      // A name without a value is ignored.
      if (f.size() < 2) continue;
      if (f[0].substr(0, 3) == "cpu") {
        ps.Cpus[std::string(f[0])] = parseCpuFields(f);
        continue;
      }
      uint64_t* target = nullptr;
      if (f[0] == "ctxt") {
        target = &ps.Ctxt;
      } else if (f[0] == "processes") {
        target = &ps.Processes;
      } else if (f[0] == "procs_running") {
        target = &ps.ProcsRunning;
      } else if (f[0] == "procs_blocked") {
        target = &ps.ProcsBlocked;
      }
      // An unparsable counter becomes 0.
      if (target) *target = common::ParseUint64(f[1]).value_or(0);
    }
    return ps;
  });
  if (!got.ok()) {
    quillon::log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", got.error());
  }
  return got;
}

}  // namespace agent::funcs
