/*
 * Reports the agent process's own resource use from /proc and system calls. ReadSelfStat parses
 * /proc/self/stat and turns the process start into epoch milliseconds using the boot time, which
 * is read once and cached. The CPU, memory and create-time getters each derive one value from a
 * fresh ReadSelfStat. Every function returns an error result when a read or parse fails.
 */
#include "agent/http/self_proc.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "agent/toolkits/sys/exec/spawn.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/file/file.h"

namespace agent::http {

namespace {

// Seconds since the epoch at which the host booted ("btime" of /proc/stat).
common::Result<int64_t> readBootTime() {
  auto text = common::file::ToString("/proc/stat");
  if (!text.ok()) return text.error();
  std::string_view s = *text;
  // Searching for a preceding newline matches btime only at the start of a line. 7 is the length
  // of "\nbtime ", so removing that prefix leaves the number and the rest of its line.
  size_t at = s.find("\nbtime ");
  if (at == std::string_view::npos) return common::Error("/proc/stat: no btime line");
  s.remove_prefix(at + 7);
  s = s.substr(0, s.find('\n'));
  auto v = common::ParseInt64(sys::TrimSpace(s));
  if (!v) return common::Error("/proc/stat: bad btime");
  return *v;
}

// The boot time never changes while the host runs, and /proc/stat is costly
// to produce on hosts with many processors: it is read once.
common::Result<int64_t> bootTime() {
  // The value is allocated on the heap and never freed, so it outlives static destruction. A
  // failed first read is cached too and is returned to every later call.
  static const common::Result<int64_t>& boot = *new common::Result<int64_t>(readBootTime());
  return boot;
}

}  // namespace

common::Result<SelfStat> ReadSelfStat() {
  auto text = common::file::ToString("/proc/self/stat");
  if (!text.ok()) return text.error();
  // The command name may hold blanks and parentheses: the fields start after
  // the last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return common::Error("/proc/self/stat: malformed");
  std::vector<std::string_view> f = sys::Fields(std::string_view(*text).substr(close + 1));
  // f[0] is the state (field 3 of proc(5)); utime is field 14.
  constexpr size_t kUtime = 11, kStime = 12, kThreads = 17, kStart = 19, kVsize = 20, kRss = 21;
  // f[k] is proc(5) field k + 3, so the indices pick fields 14, 15, 20, 22, 23 and 24; all of them
  // must be present.
  if (f.size() <= kRss) return common::Error("/proc/self/stat: too few fields");
  auto utime = common::ParseUint64(f[kUtime]);
  auto stime = common::ParseUint64(f[kStime]);
  auto threads = common::ParseInt64(f[kThreads]);
  auto start = common::ParseUint64(f[kStart]);
  auto vsize = common::ParseUint64(f[kVsize]);
  auto rss = common::ParseInt64(f[kRss]);
  if (!utime || !stime || !threads || !start || !vsize || !rss) {
    return common::Error("/proc/self/stat: bad number");
  }
  long ticks = sysconf(_SC_CLK_TCK);
  long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return common::Error("sysconf: no clock tick or page size");
  auto boot = bootTime();
  if (!boot.ok()) return boot.error();

  SelfStat st;
  // Tick counts become seconds: 350 ticks of utime plus stime at 100 ticks per second is 3.5 s.
  st.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
  st.threads = *threads;
  st.virtualBytes = *vsize;
  st.residentBytes = *rss < 0 ? 0 : static_cast<uint64_t>(*rss) * static_cast<uint64_t>(page);
  // starttime counts ticks after boot. With boot at 1000 s and 250 ticks at 100 per second, the
  // start is 1000000 + 2500 = 1002500 ms.
  st.startMillis =
      *boot * 1000 + static_cast<int64_t>(*start * 1000 / static_cast<uint64_t>(ticks));
  return st;
}

common::Result<int64_t> OpenFds() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return common::Error("open /proc/self/fd: " + sys::ErrnoText(errno));
  int64_t n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // The directory's own descriptor was open while it was listed.
  return n > 0 ? n - 1 : 0;
}

common::Result<int64_t> MaxFds() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return common::Error("getrlimit: " + sys::ErrnoText(errno));
  if (lim.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return static_cast<int64_t>(lim.rlim_cur);
}

common::Result<double> GetCPUPercent() {
  auto st = ReadSelfStat();
  if (!st.ok()) return st.error();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The percentage is averaged over the whole process lifetime and can exceed 100 when several
  // threads run. For example, 3.5 CPU seconds over 70 s of wall time gives 5.
  double wall = static_cast<double>(now - st->startMillis) / 1000.0;
  if (wall <= 0) return 0.0;
  return st->cpuSeconds / wall * 100.0;
}

common::Result<int32_t> GetMemUsage() {
  auto st = ReadSelfStat();
  if (!st.ok()) return st.error();
  // Shifting right by 20 turns bytes into whole MiB, rounding down: 52428800 bytes gives 50.
  return static_cast<int32_t>(st->residentBytes >> 20);
}

common::Result<std::string> GetCreateTime() {
  auto st = ReadSelfStat();
  if (!st.ok()) return st.error();
  time_t sec = static_cast<time_t>(st->startMillis / 1000);
  tm local{};
  if (localtime_r(&sec, &local) == nullptr) return common::Error("localtime: out of range");
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  if (n == 0) return common::Error("strftime: no room");
  std::string out(buf, n);
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so 28800 s gives "+08:00".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Offsets lie within a day, so two digits each suffice.
  off %= 86400;
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02d:%02d", sign, static_cast<int>(off / 3600),
           static_cast<int>(off / 60 % 60));
  return out + zone;
}

}  // namespace agent::http
