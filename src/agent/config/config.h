// The process-wide configuration record.
//
// `GlobalConfig` mirrors the JSON configuration file: two top-level texts and
// ten sections. One current record exists per process; it is replaced whole
// by `LoadConfig` (start-up and the reload route) and single fields are
// written at run time (the resolved `ip`, the debug routes' `zk` and
// `transfer.ns`, and the defaults that tasks write back).
//
// Lock discipline: the record is guarded by one reader-writer lock.
//   - Readers copy values out under the shared side:
//       int64_t period = config::Read([](const GlobalConfig& c) { return c.Transfer.Interval; });
//     No reference into the record may leave the callback: a reload replaces it.
//   - A write-back is one check-and-set under the exclusive side:
//       config::Write([](GlobalConfig& c) { if (c.Interval.Net < 1) c.Interval.Net = 60; });
//   - Neither callback may call out of this package (no logging, no other locks).
// `Get()` copies the whole record (for the few callers that need many values).
//
// Loading: `LoadConfig` reads the file named by -c and makes its record
// current, or ends the process with status 1; `ParseConfig` is the same
// reading of a text, returning the error. Keys are matched without regard to
// ASCII letter case, in document order, a later duplicate replacing an earlier
// one whole; unknown keys and null values are not errors (null gives the zero
// value, a missing or null section an empty section); types are strict. No
// default is applied here: each is applied where the value is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace agent::config {

struct PluginConfig {
  std::string Dir;   // "dir": script directory, configured with a closing "/"
  std::string Wget;  // "wget": base of the script download address
};

struct HeartbeatConfig {
  std::string Addr;           // "addr": accepted and shown; no effect
  std::string Ns;             // "ns": ZooKeeper path, short name "heartbeatns"
  bool Enabled = false;       // "enabled": accepted and shown; no effect
  int64_t Interval = 0;       // "interval"
  int64_t Timeout = 0;        // "timeout"
  int64_t AliveInterval = 0;  // "alive_interval"
};

struct TransferConfig {
  std::string Addr;      // "addr": fixed transfer address ip:port
  std::string Ns;        // "ns": ZooKeeper path, short name "transferns"
  std::string Gray;      // "gray": ZooKeeper path of the gray service, short name "transfergray"
  bool Enabled = false;  // "enabled"
  int64_t Interval = 0;  // "interval"
  int64_t Timeout = 0;   // "timeout"
  std::string Token;     // "token": access token of the agent's own batches; never shown or logged
};

struct IntervalConfig {
  int64_t Cpu = 0;     // "cpu"
  int64_t Net = 0;     // "net"
  int64_t Mem = 0;     // "mem"
  int64_t Load = 0;    // "load"
  int64_t DiskIo = 0;  // "diskio"
  int64_t Agent = 0;   // "agent"
};

struct LogConfig {
  std::string Logdir;        // "logdir"
  std::string Logprefix;     // "logprefix"
  std::string Logsuffix;     // "logsuffix"
  int64_t Logsize = 0;       // "logsize", MB
  int64_t Logtotalsize = 0;  // "logtotalsize", MB
  std::string Loglevel;      // "loglevel"
  int64_t Logretention = 0;  // "logretention", s
};

struct LimitConfig {
  double Cpu = 0;      // "cpu": percent of one CPU
  int32_t Memory = 0;  // "memory": MB
};

struct BlackWhiteList {
  std::vector<std::string> WhiteList;  // "whitelist"
  std::vector<std::string> Blacklist;  // "blacklist"
};

struct DiskStatsConfig {
  BlackWhiteList DeviceName;  // "deviceName"
};

struct FileSysConfig {
  BlackWhiteList FileSystem;   // "fileSystem"
  BlackWhiteList MountDevice;  // "mountDevice"
  BlackWhiteList MountPoint;   // "mountPoint"
};

struct CollectorConfig {
  std::vector<std::string> IfacePrefix;  // "ifaceprefix"
  DiskStatsConfig DiskStats;             // "diskstats"
  FileSysConfig FileSys;                 // "filesys"
};

struct HttpConfig {
  bool Enabled = false;    // "enabled"
  int64_t ListenPort = 0;  // "listen_port"
};

struct PackageConfig {
  int64_t Size = 0;       // "size"
  int64_t Frequency = 0;  // "frequency"
  int64_t Queuelen = 0;   // "queuelen"
};

struct ResenderConfig {
  bool Enabled = false;       // "enabled"
  int64_t Splittime = 0;      // "splittime"
  int64_t Retentiontime = 0;  // "retentiontime"
  std::string Datadir;        // "datadir"
  std::string Datadirgray;    // "datadirgray"
};

struct GlobalConfig {
  std::string Ip;  // "ip"
  std::string Zk;  // "zk"
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;  // "resend"
};

namespace detail {
struct Store {
  common::SharedMutex mu;
  GlobalConfig current AGENT_GUARDED_BY(mu);
  std::string configFile AGENT_GUARDED_BY(mu);
};
Store& store();
}  // namespace detail

// Runs f on the current record under the shared lock and returns its result.
template <class F>
auto Read(F&& f) {
  auto& s = detail::store();
  common::ReaderLock lock(s.mu);
  return f(static_cast<const GlobalConfig&>(s.current));
}

// Runs f on the current record under the exclusive lock.
template <class F>
auto Write(F&& f) {
  auto& s = detail::store();
  common::WriterLock lock(s.mu);
  return f(s.current);
}

// A copy of the whole current record.
GlobalConfig Get();
// Replaces the current record whole.
void Replace(GlobalConfig c);

// The path that LoadConfig last found (the reload route loads it again).
std::string ConfigFile();

// Reads a configuration text into a new record without touching the current
// one. A failure reads "syntax error at line L, column C: <kind>" or "type
// error at line L, column C: <field> <problem>"; it never quotes the text,
// which holds the access token.
common::Result<GlobalConfig> ParseConfig(std::string_view text);

// The bounds of configured durations (seconds: ten years) and sizes (MB:
// one PiB). Within them no product of a configured value with a unit or a
// clock tick overflows 64 bits.
inline constexpr int64_t kMaxConfigSeconds = int64_t{10} * 365 * 24 * 3600;
inline constexpr int64_t kMaxConfigMegabytes = int64_t{1} << 30;

// Clamps every duration and size of the record to [-max, max] and returns
// one "<key> <value> is out of range, taken as <bound>" text per changed
// key, in key order. LoadConfig applies it and prints each as a WARN line.
std::vector<std::string> ClampDurationsAndSizes(GlobalConfig& c);

// Makes the record of the file `cfg` current and sets ConfigFile, or ends the
// process with status 1 and a "[ERROR][config][LoadConfig] ..." line on
// standard error (empty path, path that cannot be examined, read or parse
// failure). With `flag` it writes the success line on standard error. Must
// not be called while holding the record's lock.
void LoadConfig(const std::string& cfg, bool flag);

// LoadConfig with `adjust` applied to the file's record before it becomes
// current, in the same exclusive hold that replaces the record, so no reader
// sees the record in between (the reload route keeps the resolved `ip` this
// way). `adjust` gets the current record and the new one; it must not call
// out of this package.
using Adjust = std::function<void(const GlobalConfig& current, GlobalConfig& next)>;
void LoadConfig(const std::string& cfg, bool flag, const Adjust& adjust);

}  // namespace agent::config
