/*
 * Takes one plug-in run through its checks, its execution and its reporting. `run` validates names
 * and the directory, verifies each script by checksum, starts the first script and waits under the
 * time limit, then decodes its stdout by ReportType and sends the values. `PluginRun` wraps it
 * with a job id for the log lines, counts a failure when `run` returns true and records the
 * duration either way. The time-out branch counts its own failure before sending, so it returns
 * false to avoid a second count.
 */
#include "agent/plugins/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "agent/config/config.h"
#include "agent/plugins/plugins.h"
#include "agent/toolkits/sys/exec/cmd_timeout.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"

namespace agent::plugins {

namespace {

constexpr int64_t kDefaultTimeout = 30;
constexpr int64_t kMaxTimeout = 24 * 3600;
// 16 MiB; a run whose output goes past it is reported as failed.
constexpr size_t kMaxOutput = 16u << 20;

// Always returns at least one element: "" gives {""}, "a,,b" gives {"a","","b"} and a trailing
// comma adds an empty last name. So names[0] always exists, and an empty name is later refused by
// ValidScriptName.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// mkdir -p with mode 0755: the scripts run with the agent's rights, so no
// other user may place or replace one.
common::Error makeDirAll(const std::string& dir) {
  if (dir.empty()) return {};
  // Creates each prefix ending just before a "/", then the whole path; starting at 1 keeps a
  // leading "/" from giving an empty prefix. Example "/a/b": "/a", then "/a/b". EEXIST is accepted
  // at every step, so the stat below is what shows the path is a directory and not a file.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return common::Error("mkdir " + part + ": " + sys::ErrnoText(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return common::Error("stat " + dir + ": " + sys::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return common::Error("mkdir " + dir + ": not a directory");
  return {};
}

// A refused name as its log line shows it: control bytes as \xNN, so that
// the line stays one line.
std::string printable(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: a line feed (0x0a) becomes \x0a; bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             common::MonotonicNow().time_since_epoch())
      .count();
}

std::string configIp() {
  return config::Read([](const config::GlobalConfig& c) { return c.Ip; });
}

void logDecodeError(const std::string& cmdPath, const common::Error& err, const std::string& out) {
  quillon::log::ERRORF("[plugins][PluginRun] json decode stdout of cmd:%s failed, error:%s\n%s",
                       cmdPath, err, out);
}

// The run up to the sends; true when it counts as failed.
bool run(const tessal3::MonitorItem& plugin, int64_t jobId) {
  // Example: a ScriptTimeout of 0 or below gives 30 s, and 100000 is cut to 86400 s.
  const int64_t timeout =
      plugin.scripttimeout() <= 0 ? kDefaultTimeout : std::min(plugin.scripttimeout(), kMaxTimeout);
  const std::vector<std::string> names = split(plugin.scriptname());
  const std::vector<std::string> sums = split(plugin.scriptmd5());
  const std::string dir = config::Read([](const config::GlobalConfig& c) { return c.Plugin.Dir; });
  // dir is joined without a separator, so a dir lacking a trailing "/" runs into the name; the
  // path is only executed after every name has passed.
  std::string cmdPath = dir + names[0];
  // A bare name would be looked up in PATH: run the file of the directory.
  if (cmdPath.find('/') == std::string::npos) cmdPath = "./" + cmdPath;

  // Names and digests pair by position, so their counts must match; a mismatch fails the run
  // before anything on disk is touched.
  if (names.size() != sums.size()) {
    quillon::log::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    return true;
  }
  // A name that could leave the plug-in directory is refused before anything
  // is created, opened or downloaded for the plug-in.
  for (const std::string& name : names) {
    if (!ValidScriptName(name)) {
      quillon::log::WARN("[plugins][PluginRun] check script", printable(name),
                         "failed:", common::Error("invalid script name"));
      return true;
    }
  }
  if (common::Error err = makeDirAll(dir); !err.ok()) {
    quillon::log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", err);
    return true;
  }
  // Scripts are checked or downloaded in list order; the first failure ends the run and leaves the
  // later scripts unchecked.
  for (size_t i = 0; i < names.size(); ++i) {
    if (common::Error err = checkScript(dir, names[i], sums[i]); !err.ok()) {
      quillon::log::WARN("[plugins][PluginRun] check script", names[i], "failed:", err);
      return true;
    }
  }

  sys::Command cmd{cmdPath, {}, true, true};
  cmd.OutputLimit = kMaxOutput;
  auto child = sys::Child::Start(cmd);
  quillon::log::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%d", cmdPath,
                      jobId, timeout);
  sys::RunResult r = sys::CmdRunWithTimeout(child, std::chrono::seconds(timeout), jobId);
  // Overflow is only looked at when the run did not time out, so a script that both overflows and
  // times out is reported as a time-out.
  if (!r.TimedOut && child->OutputOverflow()) {
    quillon::log::ERRORF(
        "[plugins][PluginRun] exec plugin:%s output exceeds %d bytes, killed,jobid:%d", cmdPath,
        static_cast<int64_t>(kMaxOutput), jobId);
    return true;
  }
  // An error from the wait wins over a time-out: such a run is counted once, by PluginRun, and
  // sends no time-out value.
  if (!r.Err.ok()) {
    quillon::log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", cmdPath,
                         r.Err, jobId);
    return true;
  }
  if (r.TimedOut) {
    quillon::log::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", cmdPath,
                         jobId);
    // The only path that sends the time-out value 0; a type-0 run that ends in time sends 1
    // instead.
    updateFailedNum(plugin);
    sendTimeoutPoint(plugin);
    return false;  // counted above, before the send
  }
  const std::string out = child->Stdout();
  // Stderr is logged but does not fail the run; only stdout is decoded.
  if (std::string err = child->Stderr(); !err.empty()) {
    quillon::log::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", cmdPath,
                         err, jobId);
  }

  // Type 2 sends nothing and succeeds on the exit alone; type 0 decodes a JSON array of numeric
  // values, type 1 one of string values.
  switch (plugin.reporttype()) {
    case 2:
      quillon::log::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", cmdPath, jobId);
      return false;
    case 0: {
      std::vector<rpc::MetricValue> values;
      common::Error err = message::tessal3::FromJsonArray(out, &values);
      // The counter is raised by whatever `values` holds before the error is checked.
      PluginProcesNum.fetch_add(static_cast<int64_t>(values.size()));
      if (!err.ok()) {
        logDecodeError(cmdPath, err, out);
        return true;
      }
      const int64_t now = common::UnixNow();
      const std::string ip = configIp();
      // Whatever the script printed for metric, endpoint, time stamp and frequency is overwritten,
      // so every value of one run carries the same stamp.
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(ip);
        v.set_timestamp(now);
        v.set_frequency(plugin.frequency());
      }
      // The time-out value 1 goes in the same batch, marking that the run ended in time.
      values.push_back(generatePluginTimeoutPoint(1, plugin, now));
      // The transfer calls log their own failures; plug-in values are never
      // retried or buffered.
      static_cast<void>(rpc::Update(values, 0));
      bool gray =
          config::Read([](const config::GlobalConfig& c) { return !c.Transfer.Gray.empty(); });
      // The same batch, the time-out value included, also goes to the gray service when one is
      // configured.
      if (gray) static_cast<void>(rpc::UpdateGary(values));
      return false;
    }
    case 1: {
      std::vector<rpc::StringMetricValue> values;
      common::Error err = message::tessal3::FromJsonArray(out, &values);
      if (!err.ok()) {
        logDecodeError(cmdPath, err, out);
        // Unlike type 0, a decode failure of string output is logged but not counted as a failed
        // run.
        return false;
      }
      const int64_t now = common::UnixNow();
      const std::string ip = configIp();
      for (auto& v : values) {
        v.set_metric(plugin.metricname());
        v.set_endpoint(ip);
        v.set_timestamp(now);
      }
      // String values go to the primary service only, with no time-out value and no gray send.
      static_cast<void>(rpc::StringUpdate(values));
      return false;
    }
    // An unknown ReportType sends nothing and is not counted as failed.
    default:
      quillon::log::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return false;
  }
}

}  // namespace

void PluginRun(const tessal3::MonitorItem& plugin) {
  const int64_t start = monotonicNanos();
  // Only tags this run's log lines; a random value, so two runs may share it.
  const int64_t jobId = common::RandInt(1000);
  if (run(plugin, jobId)) updateFailedNum(plugin);
  // Recorded for every run, failed or not, and it includes the time spent checking and downloading
  // scripts.
  updateLatency(start, plugin);
}

rpc::MetricValue generatePluginTimeoutPoint(int64_t pluginTimeoutCheck,
                                            const tessal3::MonitorItem& plugin, int64_t timeStamp) {
  rpc::MetricValue v;
  v.set_metric("sys.host.plugin.timeout");
  v.set_endpoint(configIp());
  v.set_tags("plugin=" + plugin.metricname());
  v.set_value(static_cast<double>(pluginTimeoutCheck));
  v.set_timestamp(timeStamp);
  v.set_frequency(plugin.frequency());
  return v;
}

void sendTimeoutPoint(const tessal3::MonitorItem& plugin) {
  // Sent alone, stamped at the moment of the time-out, to the primary service only; the result is
  // ignored.
  std::vector<rpc::MetricValue> values{generatePluginTimeoutPoint(0, plugin, common::UnixNow())};
  static_cast<void>(rpc::Update(values, 0));
}

}  // namespace agent::plugins
