/*
 * Converts the agent's configuration and sampled statistics into ordered JSON for the query
 * routes, and formats times as RFC 3339 strings. Small helpers build one piece each: a record, a
 * list or a number. ConfigJSON nests them into the configuration tree. DiskStatsJSON and
 * ProcStatsJSON walk the sample stores and write an absent sample as null, and disk uses
 * RFC3339Nano for each sample's timestamp.
 */
#include "agent/http/records.h"

#include <cmath>
#include <ctime>

namespace agent::http {

namespace {

using oj = nlohmann::ordered_json;

// A whole number is written without a fraction, as the file has it.
oj number(double v) {
  // Only finite whole values below 2^53 in magnitude become integers, because every integer in
  // that range is exact in a double and fits int64_t. For example, 2.0 gives 2, 1.5 stays 1.5, and
  // NaN or 1e300 stays a double.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9007199254740992.0)
    return static_cast<int64_t>(v);
  return v;
}

// An empty vector yields [] rather than null, so the key always holds an array.
oj list(const std::vector<std::string>& v) {
  oj a = oj::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

oj blackWhite(const config::BlackWhiteList& l) {
  return oj{{"whitelist", list(l.WhiteList)}, {"blacklist", list(l.Blacklist)}};
}

oj disk(const sys::DiskStats& d) {
  return oj{{"Major", d.Major},
            {"Minor", d.Minor},
            {"Device", d.Device},
            {"ReadRequests", d.ReadRequests},
            {"ReadMerged", d.ReadMerged},
            {"ReadSectors", d.ReadSectors},
            {"MsecRead", d.MsecRead},
            {"WriteRequests", d.WriteRequests},
            {"WriteMerged", d.WriteMerged},
            {"WriteSectors", d.WriteSectors},
            {"MsecWrite", d.MsecWrite},
            {"IosInProgress", d.IosInProgress},
            {"MsecTotal", d.MsecTotal},
            {"MsecWeightedTotal", d.MsecWeightedTotal},
            {"TS", RFC3339Nano(d.TS)}};
}

oj cpu(const funcs::CpuUsage& u) {
  return oj{{"User", u.User},     {"Nice", u.Nice},  {"System", u.System},   {"Idle", u.Idle},
            {"Iowait", u.Iowait}, {"Irq", u.Irq},    {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},
            {"Guest", u.Guest},   {"Total", u.Total}};
}

oj proc(const funcs::ProcStat& p) {
  oj cpus = oj::object();
  for (const auto& [name, u] : p.Cpus) cpus[name] = cpu(u);  // std::map: ascending names
  return oj{{"Cpus", cpus},
            {"Ctxt", p.Ctxt},
            {"Processes", p.Processes},
            {"ProcsRunning", p.ProcsRunning},
            {"ProcsBlocked", p.ProcsBlocked}};
}

}  // namespace

// Only the listed keys reach the reply. c.Limit.Cpu goes through number, so a whole value such as
// 2.0 is written as 2; every other field is copied as its own type.
oj ConfigJSON(const config::GlobalConfig& c) {
  const auto& h = c.Heartbeat;
  const auto& t = c.Transfer;
  const auto& i = c.Interval;
  const auto& l = c.Log;
  const auto& r = c.Resender;
  // The access token (transfer.token) is left out on purpose.
  return oj{
      {"ip", c.Ip},
      {"zk", c.Zk},
      {"plugin", oj{{"dir", c.Plugin.Dir}, {"wget", c.Plugin.Wget}}},
      {"heartbeat", oj{{"addr", h.Addr},
                       {"ns", h.Ns},
                       {"enabled", h.Enabled},
                       {"interval", h.Interval},
                       {"timeout", h.Timeout},
                       {"alive_interval", h.AliveInterval}}},
      {"transfer", oj{{"addr", t.Addr},
                      {"ns", t.Ns},
                      {"gray", t.Gray},
                      {"enabled", t.Enabled},
                      {"interval", t.Interval},
                      {"timeout", t.Timeout}}},
      {"interval", oj{{"cpu", i.Cpu},
                      {"net", i.Net},
                      {"mem", i.Mem},
                      {"load", i.Load},
                      {"diskio", i.DiskIo},
                      {"agent", i.Agent}}},
      {"log", oj{{"logdir", l.Logdir},
                 {"logprefix", l.Logprefix},
                 {"logsuffix", l.Logsuffix},
                 {"logsize", l.Logsize},
                 {"logtotalsize", l.Logtotalsize},
                 {"loglevel", l.Loglevel},
                 {"logretention", l.Logretention}}},
      {"limit", oj{{"cpu", number(c.Limit.Cpu)}, {"memory", c.Limit.Memory}}},
      {"collector",
       oj{{"ifaceprefix", list(c.Collector.IfacePrefix)},
          {"diskstats", oj{{"deviceName", blackWhite(c.Collector.DiskStats.DeviceName)}}},
          {"filesys", oj{{"fileSystem", blackWhite(c.Collector.FileSys.FileSystem)},
                         {"mountDevice", blackWhite(c.Collector.FileSys.MountDevice)},
                         {"mountPoint", blackWhite(c.Collector.FileSys.MountPoint)}}}}},
      {"http", oj{{"enabled", c.Http.Enabled}, {"listen_port", c.Http.ListenPort}}},
      {"package", oj{{"size", c.Package.Size},
                     {"frequency", c.Package.Frequency},
                     {"queuelen", c.Package.Queuelen}}},
      {"resend", oj{{"enabled", r.Enabled},
                    {"splittime", r.Splittime},
                    {"retentiontime", r.Retentiontime},
                    {"datadir", r.Datadir},
                    {"datadirgray", r.Datadirgray}}},
  };
}

oj DiskStatsJSON(const funcs::DiskStatsMap& stores) {
  oj out = oj::object();
  for (const auto& [device, pair] : stores) {  // std::map: ascending names
    oj a = oj::array();
    // A null pointer keeps its slot as JSON null, so the positions of the two samples stay
    // aligned.
    for (const auto& s : pair) a.push_back(s ? disk(*s) : oj(nullptr));
    out[device] = a;
  }
  return out;
}

oj ProcStatsJSON(const funcs::ProcStatPair& samples) {
  oj a = oj::array();
  for (const auto& s : samples) a.push_back(s ? proc(*s) : oj(nullptr));
  return a;
}

std::string RFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Nanoseconds since the epoch are split into whole seconds and a fraction. C++ division
  // truncates toward zero, so a time before the epoch gives a negative fraction.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // One second is borrowed to make the fraction non-negative. For example, ns = -1 gives secs 0
  // and frac -1, which become secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  // The time is broken down in the process's local zone, which also fills tm_gmtoff for the offset
  // below.
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // A whole second gets no fraction at all. Otherwise the nine digits lose their trailing zeros,
  // so frac 123400000 gives ".1234".
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", frac);
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  // A zero offset is written as Z. Otherwise the absolute offset is split into hours and minutes:
  // -19800 seconds gives "-05:30" and 3600 gives "+01:00".
  if (off == 0) return out + "Z";
  char zone[32];
  long a = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + zone;
}

}  // namespace agent::http
