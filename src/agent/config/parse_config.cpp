// Binding of the configuration file's JSON tree to GlobalConfig.
//
// Keys are matched without regard to ASCII letter case and taken in document
// order, so a later duplicate replaces an earlier one whole. null gives the
// field its zero value (a section: that section empty). Types are strict: a
// text field takes only a string, an integer field only an integer literal
// within its range, a float field any number within range, a truth value only
// true or false, a list only an array of strings. The first mismatch in
// document order is reported, with the field's name as the tables spell it
// and its position; no text of the file goes into the message.
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/json_value.h"
#include "common/base/number.h"
#include "common/json/member_name.h"

namespace agent::config {

namespace {

using Kind = JsonValue::Kind;

// Ctx carries the whole input text (for positions), the stack of field names now being decoded and
// the first error. Decoders report through it instead of stopping, so decoding goes on to the end
// but only the earliest mismatch survives.
struct Ctx {
  std::string_view text;
  std::vector<std::string_view> path;
  // Stays ok until the first mismatch; ParseConfig returns it in place of the record when it is
  // set.
  common::Error first;

  void mismatch(const JsonValue& v, std::string_view problem) {
    // Later mismatches are dropped, so the message always names the earliest fault in document
    // order.
    if (!first.ok()) return;
    std::string name;
    for (auto p : path) {
      if (!name.empty()) name += '.';
      name += p;
    }
    // The path is empty only for the root value itself, e.g. a file whose top level is a list
    // rather than an object.
    if (name.empty()) name = "the configuration";
    // e.g. path {"log", "logsize"} and a string value give "type error at <position>: log.logsize
    // must be an integer, not a string". The name is the table's spelling, not the key as written
    // in the file.
    first = common::Error("type error at " + JsonPosition(text, v.offset) + ": " + name + " " +
                          std::string(problem));
  }
};

// The words used for a value's kind in messages; the return after the switch covers a kind outside
// the enumeration.
const char* kindName(const JsonValue& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "a truth value";
    case Kind::Number:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a list";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

void wrongType(const JsonValue& v, std::string_view want, Ctx& c) {
  c.mismatch(v, "must be " + std::string(want) + ", not " + kindName(v));
}

// Scalars. The target was reset to its zero value before these run.

void decode(const JsonValue& v, std::string& out, Ctx& c) {
  // null keeps the zero value that field set just before.
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::String) return wrongType(v, "a string", c);
  out = v.text;
}

void decode(const JsonValue& v, bool& out, Ctx& c) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Bool) return wrongType(v, "true or false", c);
  out = v.boolean;
}

template <class I>
void decodeInt(const JsonValue& v, I& out, Ctx& c, std::string_view what) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) return wrongType(v, "an integer", c);
  // The literal's text is checked, not its value, so 1.0 or 1e3 is refused even though both are
  // whole numbers.
  if (v.text.find_first_of(".eE") != std::string::npos)
    return c.mismatch(v, "must be an integer, not a number with a fraction or an exponent");
  auto n = common::ParseInt64(v.text);
  if (!n || *n < std::numeric_limits<I>::min() || *n > std::numeric_limits<I>::max())
    return c.mismatch(v, "is out of the range of " + std::string(what));
  out = static_cast<I>(*n);
}

void decode(const JsonValue& v, int64_t& out, Ctx& c) {
  decodeInt(v, out, c, "a signed 64-bit integer");
}

void decode(const JsonValue& v, int32_t& out, Ctx& c) {
  decodeInt(v, out, c, "a signed 32-bit integer");
}

void decode(const JsonValue& v, double& out, Ctx& c) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Number) return wrongType(v, "a number", c);
  auto d = common::ParseDouble(v.text);
  // Only a failed parse is reported here, and it is given as out of range, e.g. 1e400.
  if (!d) return c.mismatch(v, "is out of the range of a 64-bit float");
  out = *d;
}

void decode(const JsonValue& v, std::vector<std::string>& out, Ctx& c) {
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Array) return wrongType(v, "a list of strings", c);
  for (const auto& item : v.items) {
    // A null item becomes an empty string. A wrong item is reported and the loop goes on, but that
    // error fails the whole parse.
    if (item.kind == Kind::Null) {
      out.emplace_back();
    } else if (item.kind != Kind::String) {
      c.mismatch(item, std::string("must hold only strings, not ") + kindName(item));
    } else {
      out.push_back(item.text);
    }
  }
}

// Sections: one member function per record, matching its keys.

bool member(std::string_view k, const JsonValue& v, GlobalConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, PluginConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, HeartbeatConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, TransferConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, IntervalConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, LogConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, LimitConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, CollectorConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, BlackWhiteList& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, DiskStatsConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, FileSysConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, HttpConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, PackageConfig& s, Ctx& c);
bool member(std::string_view k, const JsonValue& v, ResenderConfig& s, Ctx& c);

// The concept limits the object decoder to records that have a member overload. The declarations
// above let a section's member call field on nested sections before their own definitions appear.
template <class S>
concept Section = requires(std::string_view k, const JsonValue& v, S& s, Ctx& c) {
  { member(k, v, s, c) } -> std::same_as<bool>;
};

template <Section S>
void decode(const JsonValue& v, S& out, Ctx& c) {
  // null leaves every field of the section at its zero value.
  if (v.kind == Kind::Null) return;
  if (v.kind != Kind::Object) return wrongType(v, "an object", c);
  // member's result is ignored, so unknown keys are skipped without error. Keys are taken in
  // document order, which is what lets a later duplicate win.
  for (const auto& [key, value] : v.members) member(key, value, out, c);
}

template <class T>
bool field(std::string_view key, std::string_view name, const JsonValue& v, T& out, Ctx& c) {
  // Names are folded for ASCII case only, so "LogSize" matches "logsize" and "devicename" matches
  // "deviceName". In the || chains the first matching name ends the search.
  if (!common::json::EqualFoldAscii(key, name)) return false;
  // The push and pop around decode give nested errors the full dotted path, e.g.
  // "collector.filesys.mountPoint".
  c.path.push_back(name);
  // Resetting first makes a duplicate key replace the earlier value whole. Two "whitelist" arrays
  // leave only the second's items, not both.
  out = T{};
  decode(v, out, c);
  c.path.pop_back();
  return true;
}

bool member(std::string_view k, const JsonValue& v, GlobalConfig& s, Ctx& c) {
  // The name passed to field is what messages show; the key "resend" fills the Resender record.
  return field(k, "ip", v, s.Ip, c) || field(k, "zk", v, s.Zk, c) ||
         field(k, "plugin", v, s.Plugin, c) || field(k, "heartbeat", v, s.Heartbeat, c) ||
         field(k, "transfer", v, s.Transfer, c) || field(k, "interval", v, s.Interval, c) ||
         field(k, "log", v, s.Log, c) || field(k, "limit", v, s.Limit, c) ||
         field(k, "collector", v, s.Collector, c) || field(k, "http", v, s.Http, c) ||
         field(k, "package", v, s.Package, c) || field(k, "resend", v, s.Resender, c);
}

bool member(std::string_view k, const JsonValue& v, PluginConfig& s, Ctx& c) {
  return field(k, "dir", v, s.Dir, c) || field(k, "wget", v, s.Wget, c);
}

bool member(std::string_view k, const JsonValue& v, HeartbeatConfig& s, Ctx& c) {
  return field(k, "addr", v, s.Addr, c) || field(k, "ns", v, s.Ns, c) ||
         field(k, "enabled", v, s.Enabled, c) || field(k, "interval", v, s.Interval, c) ||
         field(k, "timeout", v, s.Timeout, c) || field(k, "alive_interval", v, s.AliveInterval, c);
}

bool member(std::string_view k, const JsonValue& v, TransferConfig& s, Ctx& c) {
  return field(k, "addr", v, s.Addr, c) || field(k, "ns", v, s.Ns, c) ||
         field(k, "gray", v, s.Gray, c) || field(k, "enabled", v, s.Enabled, c) ||
         field(k, "interval", v, s.Interval, c) || field(k, "timeout", v, s.Timeout, c) ||
         field(k, "token", v, s.Token, c);
}

bool member(std::string_view k, const JsonValue& v, IntervalConfig& s, Ctx& c) {
  return field(k, "cpu", v, s.Cpu, c) || field(k, "net", v, s.Net, c) ||
         field(k, "mem", v, s.Mem, c) || field(k, "load", v, s.Load, c) ||
         field(k, "diskio", v, s.DiskIo, c) || field(k, "agent", v, s.Agent, c);
}

bool member(std::string_view k, const JsonValue& v, LogConfig& s, Ctx& c) {
  return field(k, "logdir", v, s.Logdir, c) || field(k, "logprefix", v, s.Logprefix, c) ||
         field(k, "logsuffix", v, s.Logsuffix, c) || field(k, "logsize", v, s.Logsize, c) ||
         field(k, "logtotalsize", v, s.Logtotalsize, c) || field(k, "loglevel", v, s.Loglevel, c) ||
         field(k, "logretention", v, s.Logretention, c);
}

bool member(std::string_view k, const JsonValue& v, LimitConfig& s, Ctx& c) {
  return field(k, "cpu", v, s.Cpu, c) || field(k, "memory", v, s.Memory, c);
}

bool member(std::string_view k, const JsonValue& v, CollectorConfig& s, Ctx& c) {
  return field(k, "ifaceprefix", v, s.IfacePrefix, c) || field(k, "diskstats", v, s.DiskStats, c) ||
         field(k, "filesys", v, s.FileSys, c);
}

bool member(std::string_view k, const JsonValue& v, BlackWhiteList& s, Ctx& c) {
  return field(k, "whitelist", v, s.WhiteList, c) || field(k, "blacklist", v, s.Blacklist, c);
}

bool member(std::string_view k, const JsonValue& v, DiskStatsConfig& s, Ctx& c) {
  return field(k, "deviceName", v, s.DeviceName, c);
}

bool member(std::string_view k, const JsonValue& v, FileSysConfig& s, Ctx& c) {
  return field(k, "fileSystem", v, s.FileSystem, c) ||
         field(k, "mountDevice", v, s.MountDevice, c) || field(k, "mountPoint", v, s.MountPoint, c);
}

bool member(std::string_view k, const JsonValue& v, HttpConfig& s, Ctx& c) {
  return field(k, "enabled", v, s.Enabled, c) || field(k, "listen_port", v, s.ListenPort, c);
}

bool member(std::string_view k, const JsonValue& v, PackageConfig& s, Ctx& c) {
  return field(k, "size", v, s.Size, c) || field(k, "frequency", v, s.Frequency, c) ||
         field(k, "queuelen", v, s.Queuelen, c);
}

bool member(std::string_view k, const JsonValue& v, ResenderConfig& s, Ctx& c) {
  return field(k, "enabled", v, s.Enabled, c) || field(k, "splittime", v, s.Splittime, c) ||
         field(k, "retentiontime", v, s.Retentiontime, c) || field(k, "datadir", v, s.Datadir, c) ||
         field(k, "datadirgray", v, s.Datadirgray, c);
}

}  // namespace

// A JSON syntax error returns the parser's error. Otherwise the tree is bound, and any type
// mismatch returns the first one, dropping the partly filled record. A null root gives a default
// GlobalConfig.
common::Result<GlobalConfig> ParseConfig(std::string_view text) {
  auto tree = ParseJson(text);
  if (!tree.ok()) return tree.error();
  // The path starts empty, so errors at the root read "the configuration".
  Ctx c{text, {}, {}};
  GlobalConfig out;
  decode(*tree, out, c);
  if (!c.first.ok()) return c.first;
  return out;
}

}  // namespace agent::config
