#include "agent/funcs/filled_data_metrics.h"

#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "agent/toolkits/sys/exec/cmd_out.h"
#include "agent/toolkits/sys/exec/shell_quote.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// du lists every directory below the one asked for first; the directory's own
// total is its last line.
std::string_view lastLine(std::string_view text) {
  text = sys::TrimSpace(text);
  size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? text : sys::TrimSpace(text.substr(nl + 1));
}

}  // namespace

std::optional<MetricList> FilledDataMetrics() {
  const std::string dir =
      config::Read([](const config::GlobalConfig& c) { return c.Resender.Datadir; });
  double volume = 0;
  if (common::file::IsExist(dir)) {
    // "--": a directory named like an option ("-x") is still a directory.
    const std::string cmd =
        "du -b -- " + sys::ShellQuote(dir) + " | awk '{print int($1/1024/1024)}'";
    auto out = sys::getCmdOutBytes(cmd);
    std::string_view text = out.ok() ? lastLine(*out) : std::string_view();
    if (auto v = common::ParseDouble(text)) {
      volume = *v;
    } else {
      quillon::log::ERROR("[funcs][ProcessMetrics] filled data volume is no number:",
                          sys::NumberError(text));
    }
  }
  define::ProFillDataVolume.Set(volume);
  return MetricList{GaugeValue("sys.host.filled.data.volume", volume)};
}

}  // namespace agent::funcs
