/*
 * Loads the configuration file into the shared record. It checks the path, stores it as
 * ConfigFile, reads at most 16 MiB, parses the text, clamps out-of-range durations and sizes with
 * one warning line each, and then swaps the result in under one exclusive lock. Any failure before
 * the swap ends the process through StdFatalln, so the current record is either replaced whole or
 * left untouched.
 */
#include "agent/config/config.h"
#include "common/file/file.h"
#include "quillon/log/stderr_logger.h"

namespace agent::config {

std::vector<std::string> ClampDurationsAndSizes(GlobalConfig& c) {
  std::vector<std::string> out;
  auto clamp = [&](const char* key, int64_t& v, int64_t max) {
    // Example: interval.net 400000000 is above kMaxConfigSeconds (315360000), so the bound is
    // 315360000 and the text reads "interval.net 400000000 is out of range, taken as 315360000".
    if (v >= -max && v <= max) return;
    int64_t bound = v < 0 ? -max : max;
    out.push_back(std::string(key) + " " + std::to_string(v) + " is out of range, taken as " +
                  std::to_string(bound));
    v = bound;
  };
  const int64_t s = kMaxConfigSeconds;
  clamp("heartbeat.interval", c.Heartbeat.Interval, s);
  clamp("heartbeat.timeout", c.Heartbeat.Timeout, s);
  clamp("heartbeat.alive_interval", c.Heartbeat.AliveInterval, s);
  clamp("transfer.interval", c.Transfer.Interval, s);
  clamp("transfer.timeout", c.Transfer.Timeout, s);
  clamp("interval.cpu", c.Interval.Cpu, s);
  clamp("interval.net", c.Interval.Net, s);
  clamp("interval.mem", c.Interval.Mem, s);
  clamp("interval.load", c.Interval.Load, s);
  clamp("interval.diskio", c.Interval.DiskIo, s);
  clamp("interval.agent", c.Interval.Agent, s);
  // Sizes are in MB and use the smaller bound 1 << 30 (1073741824).
  clamp("log.logsize", c.Log.Logsize, kMaxConfigMegabytes);
  clamp("log.logtotalsize", c.Log.Logtotalsize, kMaxConfigMegabytes);
  clamp("log.logretention", c.Log.Logretention, s);
  clamp("package.frequency", c.Package.Frequency, s);
  clamp("resend.splittime", c.Resender.Splittime, s);
  clamp("resend.retentiontime", c.Resender.Retentiontime, s);
  return out;
}

// A null Adjust makes the swap a plain replacement.
void LoadConfig(const std::string& cfg, bool flag) { LoadConfig(cfg, flag, nullptr); }

void LoadConfig(const std::string& cfg, bool flag, const Adjust& adjust) {
  using quillon::log::StdFatalln;
  if (cfg.empty()) StdFatalln("[ERROR][config][LoadConfig] use -c to specify configuration file");
  if (!common::file::IsExist(cfg))
    StdFatalln("[ERROR][config][LoadConfig] config file:", cfg,
               "is not existent. maybe you need `mv cfg.example.json cfg.json`");

  {
    auto& s = detail::store();
    common::WriterLock lock(s.mu);
    // The path is recorded in its own exclusive hold before the file is read, separately from the
    // record swap.
    s.configFile = cfg;
  }

  // A configuration is a few kilobytes; a device, a pipe or a huge file
  // given by mistake ("-c /dev/zero") must not be read without end.
  constexpr size_t kMaxConfigBytes = 16 << 20;
  auto text = common::file::ReadRegularFile(cfg, kMaxConfigBytes);
  if (!text.ok())
    StdFatalln("[ERROR][config][LoadConfig] read config file:", cfg, "fail:", text.error());

  auto parsed = ParseConfig(*text);
  if (!parsed.ok())
    StdFatalln("[ERROR][config][LoadConfig] parse config file:", cfg, "fail:", parsed.error());

  // Clamping works on the private copy, so no reader ever sees an unclamped value.
  GlobalConfig next = std::move(parsed).value();
  for (const std::string& w : ClampDurationsAndSizes(next))
    quillon::log::StdPrintln("[WARN][config][LoadConfig]", w);
  Write([&](GlobalConfig& cur) {
    // adjust sees the old record and the new one inside the same hold as the assignment, so a
    // value such as the resolved ip can be carried across without a window in between.
    if (adjust) adjust(cur, next);
    cur = std::move(next);
  });
  if (flag)
    quillon::log::StdPrintln("[INFO][config][LoadConfig] read config file:", cfg, "success");
}

}  // namespace agent::config
