/*
 * Computes the open-file figures from three files under the host root. getSysOpenFileStat reads a
 * whole file and returns the fields of either its first line or its first "* hard nofile N" line.
 * OpenFileNum calls it for file-nr, file-max and limits.conf in that order and stops at the first
 * failure. It takes the smaller limit and sets the three open-file gauges before returning the
 * values.
 */
#include "agent/funcs/open_file_num.h"

#include <algorithm>

#include "agent/define/gauges.h"
#include "agent/funcs/package_state.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

std::vector<std::string> strings(const std::vector<std::string_view>& f) {
  return std::vector<std::string>(f.begin(), f.end());
}

// The first field as a number, or the error of the field (of "" when the line
// has none).
common::Result<double> firstNumber(const std::vector<std::string>& fields) {
  // A line with no fields yields the empty text, which fails to parse and is named in the error.
  std::string_view text = fields.empty() ? std::string_view() : std::string_view(fields[0]);
  auto v = common::ParseDouble(text);
  if (!v) return sys::NumberError(text);
  return *v;
}

}  // namespace

common::Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = common::file::ToString(path);
  if (!text.ok()) return text.error();
  if (mode == singleLine) {
    if (text->empty()) return common::Error("bad mode");
    std::string_view s = *text;
    // Only the text before the first newline is split; a file without a newline is taken whole.
    return strings(sys::Fields(s.substr(0, s.find('\n'))));
  }
  if (mode != multiLine) return common::Error("bad mode");
  common::file::LineReader reader(std::move(*text));
  for (auto line = reader.ReadLine(); line.ok(); line = reader.ReadLine()) {
    auto f = sys::Fields(*line);
    // Exactly four fields are required, so a line with anything after the number does not count;
    // the first qualifying line wins.
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile") return strings(f);
  }
  // When no line qualifies, for instance because every one is commented out, this returns the
  // sentinel error that the caller reads as "no local limit".
  return LimitUnable();
}

std::optional<MetricList> OpenFileNum() {
  namespace log = quillon::log;
  auto nr = getSysOpenFileStat(common::HostPath("/proc/sys/fs/file-nr"), singleLine);
  if (!nr.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: %s",
                nr.error().message());
    return std::nullopt;
  }
  auto used = firstNumber(*nr);
  if (!used.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s", used.error().message());
    return std::nullopt;
  }

  auto maxFile = getSysOpenFileStat(common::HostPath("/proc/sys/fs/file-max"), singleLine);
  if (!maxFile.ok()) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: %s",
                maxFile.error().message());
    return std::nullopt;
  }
  auto global = firstNumber(*maxFile);
  if (!global.ok()) {
    log::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s",
                global.error().message());
    return std::nullopt;
  }

  double local = *global;
  auto limits = getSysOpenFileStat(common::HostPath("/etc/security/limits.conf"), multiLine);
  // The sentinel means limits.conf sets no limit, so file-max stays the limit; any other failure
  // ends the run.
  if (!limits.ok() && limits.error() != LimitUnable()) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: %s",
                limits.error().message());
    return std::nullopt;
  }
  if (limits.ok()) {
    // Field 3 exists because only four-field lines are returned.
    auto v = common::ParseDouble((*limits)[3]);
    if (!v) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
                  sys::NumberError((*limits)[3]).message());
      return std::nullopt;
    }
    local = *v;
  }

  // File-max 800000 and a hard nofile of 65536 give 65536; without the limits line the result is
  // 800000.
  const double max = std::min(*global, local);
  // A share of a limit of 0 or less would be an infinity or worse.
  if (!(max > 0)) {
    log::ERRORF("[funcs][OpenFileNum] open file max is %v, not above 0", max);
    return std::nullopt;
  }
  // 3200 used of 64000 gives 0.05.
  const double percent = *used / max;
  define::ProOpenFileNumMax.Set(max);
  define::ProOpenFileNumUsed.Set(*used);
  define::ProOpenFileUsedPercent.Set(percent);
  return MetricList{
      GaugeValue("sys.host.open.file.used", *used),
      GaugeValue("sys.host.open.file.used.percent", percent),
      GaugeValue("sys.host.open.file.max", max),
  };
}

}  // namespace agent::funcs
