// The kernel-log watcher's work per line: lines/s through the line parser
// and the keyword match with 20 rules, over one million typical system-log
// lines (three in ten from the kernel, one kernel line in a hundred matching
// a rule), on one core. Beside it, in the same run: the parser alone, the
// file follower handing out the same lines from a file (its reads, truncation
// checks and name checks), and the floor of only finding the line ends of the
// same text. The counter
// "x_goal" is the lines/s divided by the goal of 500000 lines/s; "x_floor"
// is the time per line divided by the floor's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "agent/toolkits/sys/klog/follow.h"
#include "agent/toolkits/sys/klog/keyword_match.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "agent/toolkits/sys/klog/syslog_line.h"
#include "quillon/log/log.h"
#include "scratch.h"
#include "tessal3/tessal3.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLines = 1000000;
constexpr double kGoal = 500000;

const char* kRules[20] = {
    "EXT4-fs error",
    "I/O error",
    "Out of memory",
    "segfault at",
    "Call Trace",
    "soft lockup",
    "blocked for more than [0-9]+ seconds",
    "Machine check events logged",
    "NMI watchdog",
    "blk_update_request",
    "nf_conntrack: table full",
    "Memory failure",
    "EDAC .*CE",
    "watchdog: BUG",
    "XFS \\(.*\\): Corruption",
    "page allocation failure",
    "Hardware Error",
    "ata[0-9]+: exception",
    "oom-kill",
    "Kernel panic",
};

const std::string& text() {
  static const std::string t = [] {
    const char* kernel[] = {
        "[12345.678901] e1000e 0000:00:19.0 eth0: NIC Link is Up 1000 Mbps Full Duplex",
        "[12346.000123] IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
        "[12347.500000] audit: type=1400 audit(1700000000.123:45): apparmor=\"STATUS\"",
        "[12348.250000] usb 1-1: new high-speed USB device number 2 using xhci_hcd",
        "[12349.125000] TCP: request_sock_TCP: Possible SYN flooding on port 80.",
    };
    const char* other[] = {
        "systemd[1]: Started Session 42 of user root.",
        "sshd[8123]: Accepted publickey for deploy from 10.0.0.5 port 52344 ssh2",
        "CRON[9001]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)",
        "rsyslogd: [origin software=\"rsyslogd\"] rsyslogd was HUPed",
        "dhclient[700]: DHCPACK of 10.0.0.17 from 10.0.0.1",
        "systemd-logind[612]: New session 42 of user root.",
        "postfix/qmgr[1201]: 4F2A1C0: removed",
    };
    std::string s;
    s.reserve(kLines * 110);
    for (size_t i = 0; i < kLines; ++i) {
      // Ten lines a second, in time order, as a log is written: the million
      // lines span a little more than a day.
      const size_t sec = i / 10;
      char head[64];
      std::snprintf(head, sizeof head, "Mar %2zu %02zu:%02zu:%02zu web01 ", 1 + sec / 86400,
                    sec / 3600 % 24, sec / 60 % 60, sec % 60);
      s += head;
      if (i % 10 < 3) {
        s += "kernel: ";
        if (i % 100 == 1) {
          s += "[12350.000000] EXT4-fs error (device sda1): ext4_find_entry:1455: inode #2";
        } else {
          s += kernel[i % 5];
        }
      } else {
        s += other[i % 7];
      }
      s += '\n';
    }
    return s;
  }();
  return t;
}

template <class F>
void forEachLine(const std::string& t, F f) {
  const char* p = t.data();
  const char* end = p + t.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (!nl) nl = end;
    f(std::string_view(p, nl - p));
    p = nl + 1;
  }
}

double floorNsPerLine() {
  static const double ns = [] {
    const auto& t = text();
    auto start = Clock::now();
    size_t n = 0;
    for (int r = 0; r < 5; ++r) forEachLine(t, [&](std::string_view l) { n += l.size() > 0; });
    benchmark::DoNotOptimize(n);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (5.0 * kLines);
  }();
  return ns;
}

void setRules(agent::config::KlogConfCache& cache) {
  tessal3::KernelLogConfResponse rsp;
  for (const char* r : kRules) {
    auto* c = rsp.add_klogconfs();
    c->set_name(r);
    c->set_shortname(r);
  }
  (void)cache.UpdateKlogConfCache(rsp);  // 20
}

void report(benchmark::State& state, double seconds, size_t lines) {
  const double lps = lines / seconds;
  state.counters["lines_per_s"] = lps;
  state.counters["x_goal"] = lps / kGoal;
  state.counters["x_floor"] = (seconds * 1e9 / lines) / floorNsPerLine();
}

void BM_ParseAndMatch20Rules(benchmark::State& state) {
  bench::LogInScratch("INFO");
  agent::config::KlogConfCache cache;
  setRules(cache);
  agent::sys::KeywordMatcher m(cache);
  const auto& t = text();
  floorNsPerLine();
  size_t matched = 0, lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    forEachLine(t, [&](std::string_view l) {
      ++lines;
      auto rec = agent::sys::analysisKlogString(l);
      if (!rec) return;
      matched += m.Match(rec->message).first;
    });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["matched"] = static_cast<double>(matched / state.iterations());
  report(state, seconds, lines);
}
BENCHMARK(BM_ParseAndMatch20Rules)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  const auto& t = text();
  floorNsPerLine();
  size_t kernel = 0, lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    forEachLine(t, [&](std::string_view l) {
      ++lines;
      kernel += agent::sys::analysisKlogString(l).has_value();
    });
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["kernel_lines"] = static_cast<double>(kernel / state.iterations());
  report(state, seconds, lines);
}
BENCHMARK(BM_ParseOnly)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FollowFile(benchmark::State& state) {
  const auto& t = text();
  floorNsPerLine();
  char dir[] = "/tmp/bench_klog.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/messages";
  std::ofstream(path, std::ios::binary) << t;
  size_t lines = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    agent::sys::FileFollower f(path);
    std::string line;
    for (size_t i = 0; i < kLines && f.Next(line); ++i) ++lines;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::remove(path.c_str());
  ::rmdir(dir);
  report(state, seconds, lines);
}
BENCHMARK(BM_FollowFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
