/*
 * Collects, for each watched process, one alive value and, for each pid that matches it, its open
 * descriptors, elapsed seconds, CPU share, memory share and resident bytes. Each value is returned
 * in the metric list and also set on a gauge family labelled by name and pid. ProcessMetricsSafe
 * reads every command line once, then handles each watched process in turn: it fetches or makes
 * the record with getProcRecordByName, matches pids with getInfoByProcName, updates the record per
 * pid with setProcRecord and stores the record back. The record's Tag is what the values are sent
 * with, and these steps switch it between the pid form and pid -1.
 */
#include "agent/funcs/process_metrics.h"

#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/funcs/package_state.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/proc/process.h"
#include "common/base/clock.h"
#include "common/base/strfmt.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace log = quillon::log;

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// An unknown type gives an empty text, so the tag then ends in "type=".
std::string typeText(int32_t type) {
  auto it = ProcessType().find(type);
  return it == ProcessType().end() ? std::string() : it->second;
}

// The last element of a path, as the base name of a program is meant.
std::string baseName(std::string_view p) {
  // Trailing slashes are stripped first, so "/usr/bin/" gives "bin", an all-slash path gives "/"
  // and "a/b" gives "b".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Splits at every single blank and keeps empty pieces: "a  b" gives "a", "" and "b".
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t b = s.find(' ', from);
    out.push_back(s.substr(from, b == std::string::npos ? std::string::npos : b - from));
    if (b == std::string::npos) break;
    from = b + 1;
  }
  return out;
}

// Yields an empty text when `from` is at or past the end.
std::string join(const std::vector<std::string>& v, size_t from) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += ' ';
    out += v[i];
  }
  return out;
}

// A list as %v writes it: "[a b]".
std::string listText(const std::vector<std::string>& v, size_t from = 0) {
  return "[" + join(v, from) + "]";
}

std::string textForm(const tessal3::MonitorProcess& mp) { return mp.ShortDebugString(); }

// The host's total memory, read once per collection and only when a process
// matched.
class TotalMemory {
 public:
  // The first call caches its result, error included, so a failed reading is not retried within
  // one collection.
  common::Result<uint64_t> Get() {
    if (!read_) {
      total_ = sys::TotalMemoryBytes();
      read_ = true;
    }
    return total_;
  }

 private:
  bool read_ = false;
  common::Result<uint64_t> total_ = uint64_t{0};
};

void failed(const define::Metric& m, const common::Error& err) {
  log::ERRORF("[funcs][ProcessMetricsSafe] collect %s failed, err: %s\n", m.Name, err.message());
}

// The values of one matching process, tagged `tag`.
void addProcessValues(int32_t pid, const std::string& name, const std::string& tag,
                      TotalMemory& total, MetricList& out) {
  const std::vector<std::string> tags{tag};
  const std::string pidText = std::to_string(pid);
  // Every gauge is labelled by the watched name and this pid.
  auto gauge = [&](define::GaugeFamily& g, double v) { g.Set({name, pidText}, v); };

  // Each value is pushed or logged on its own; one failure does not stop the others, and alive is
  // still pushed as 1.
  if (auto fds = sys::NumFDs(pid); fds.ok()) {
    out.push_back(GaugeValue(define::ProcOpenFile.Name, *fds, tags));
    gauge(define::ProProcessOpenFile, *fds);
  } else {
    failed(define::ProcOpenFile, fds.error());
  }

  // One stat read serves the creation time, the memory share and the resident size.
  auto st = sys::ReadProcStat(pid);
  auto created = st.ok() ? sys::CreateTimeMs(*st) : common::Result<int64_t>(st.error());
  if (created.ok()) {
    // Milliseconds are cut down to whole seconds before subtracting: created at 5,500 ms with now
    // at 65 s gives 60.
    const auto etime = static_cast<double>(common::UnixNow() - *created / 1000);
    out.push_back(GaugeValue(define::ProcETime.Name, etime, tags));
    gauge(define::ProProcessEtime, etime);
  } else {
    failed(define::ProcETime, created.error());
  }

  // The CPU is not measured here; it is the percentage the samplers last stored, and an error when
  // the pid has not been sampled yet.
  if (auto cpu = getProcessStat(pid); cpu.ok()) {
    out.push_back(GaugeValue(define::ProcCpuUsage.Name, *cpu, tags));
    gauge(define::ProProcessCpu, *cpu);
  } else {
    failed(define::ProcCpuUsage, cpu.error());
  }

  if (!st.ok()) {
    failed(define::ProcMemUsage, st.error());
  } else if (auto t = total.Get(); !t.ok()) {
    failed(define::ProcMemUsage, t.error());
  } else if (*t == 0) {
    // A host total of 0 is a failed reading, not a share to divide by.
    failed(define::ProcMemUsage, common::Error("total memory is 0"));
  } else {
    // Computed in float: 512 MiB resident on an 8 GiB host gives 6.25.
    const float pct = static_cast<float>(sys::RssBytes(*st)) * 100 / static_cast<float>(*t);
    out.push_back(GaugeValue(define::ProcMemUsage.Name, pct, tags));
    gauge(define::ProProcessMem, pct);
  }

  if (st.ok()) {
    const auto rss = static_cast<double>(sys::RssBytes(*st));
    out.push_back(GaugeValue(define::ProcMemRss.Name, rss, tags));
    gauge(define::ProProcessRss, rss);
  } else {
    failed(define::ProcMemRss, st.error());
  }

  out.push_back(GaugeValue(define::ProcAlive.Name, 1, tags));
  gauge(define::ProProcessAlive, 1);
}

}  // namespace

// The cache is made on first use and never freed.
cache::ExpiringCache<ProcRecord>& ProcessDataMap() {
  static auto& m = *new cache::ExpiringCache<ProcRecord>(hours(8), hours(24));
  return m;
}

common::Result<std::vector<ProcEntry>> listProcesses() {
  auto pids = sys::Pids();
  if (!pids.ok()) return pids.error();
  std::vector<ProcEntry> out;
  out.reserve(pids->size());
  for (int32_t pid : *pids) {
    auto args = sys::CmdlineSlice(pid);
    // A pid that cannot be read is dropped only when it has vanished; otherwise it is kept with
    // its error.
    if (!args.ok() && sys::Vanished(pid)) continue;
    out.push_back(ProcEntry{pid, std::move(args)});
  }
  return out;
}

common::Result<std::vector<int32_t>> getInfoByProcName(
    const tessal3::MonitorProcess& monitorProcess, const std::vector<ProcEntry>& procs) {
  std::vector<int32_t> matched;
  const std::string& name = monitorProcess.processname();
  const int32_t type = monitorProcess.processtype();
  for (const auto& p : procs) {
    // One unreadable command line fails the match for the whole watched process, even when other
    // pids would match.
    if (!p.Cmdline.ok()) return p.Cmdline.error();
    const std::vector<std::string>* args = &*p.Cmdline;
    // A kernel thread has no command line.
    if (args->empty()) continue;
    // A program that rewrote its arguments as one text with blanks.
    std::vector<std::string> pieces;
    // A single argument "nginx: worker process" becomes "nginx:", "worker" and "process", so a
    // type-1 name must be "nginx:".
    if (args->size() == 1 && (*args)[0].find(' ') != std::string::npos) {
      pieces = splitBlanks((*args)[0]);
      if (pieces.size() > 1) args = &pieces;
    }
    if (log::Enabled(log::kDebug)) {
      log::DEBUGF("getInfoByProcName pid:%d, cmdline:%v, cmd:%s, arg:%v", p.Pid, *args, (*args)[0],
                  std::vector<std::string>(args->begin() + 1, args->end()));
    }
    // Type 1 needs the exact base name of the program. Type 2 needs a substring of the later
    // arguments joined with blanks: "java -jar app.jar" matches "app". Any other type matches
    // nothing.
    if (type == 1) {
      const std::string target = baseName((*args)[0]);
      log::DEBUG("getInfoByProcName cmd target", target);
      if (target == name) matched.push_back(p.Pid);
    } else if (type == 2 && args->size() > 1) {
      const std::string target = join(*args, 1);
      log::DEBUG("getInfoByProcName arg target", target);
      if (target.find(name) != std::string::npos) matched.push_back(p.Pid);
    }
  }
  return matched;
}

ProcRecord getProcRecordByName(const tessal3::MonitorProcess& monitorProcess) {
  const std::string& name = monitorProcess.processname();
  auto found = ProcessDataMap().Get(name);
  // A new record is not stored here; newCreate stays true for its first collection, so its first
  // pids are not counted as new.
  if (!found) {
    auto rec = std::make_shared<ProcHistoryWithName>();
    rec->Name = name;
    rec->Type = monitorProcess.processtype();
    rec->Tag = common::Sprintf("process=%s,type=%s", name, typeText(rec->Type));
    rec->ThreadsMap = std::make_shared<cache::ExpiringCache<bool>>(hours(1), hours(2));
    return rec;
  }
  // The record is shared with the cache, so these changes hold there even if it is not stored
  // again.
  ProcRecord rec = *found;
  rec->newCreate = false;
  // The check repeats on every lookup until recovery resets newThreadNum, so the sleep times renew
  // each collection; six unseen pids while undamped are enough.
  if (rec->newThreadNum > MaxNewThreadNum) {
    rec->Tag = common::Sprintf("pid=%d,process=%s,type=%s", -1, name,
                               typeText(monitorProcess.processtype()));
    rec->status = false;
    rec->sleepTime = common::UnixNow();
    rec->sleepMono = common::MonotonicNow();
    log::INFOF(
        "[funcs][getProcRecordByName] thread num more than threshold: %d, process tag be set as "
        "-1, name: %s\n",
        MaxNewThreadNum, name);
  }
  return rec;
}

void setProcRecord(ProcHistoryWithName& rec, int* stable, int32_t pid) {
  const std::string type = typeText(rec.Type);
  if (rec.status) rec.Tag = common::Sprintf("process=%s,pid=%d,type=%s", rec.Name, pid, type);
  const std::string key = std::to_string(pid);
  // An unseen pid counts as new only while undamped, and a known pid counts as stable only while
  // damped.
  if (!rec.newCreate) {
    const bool known = rec.ThreadsMap->Get(key).has_value();
    if (!known && rec.status) ++rec.newThreadNum;
    if (known && !rec.status) ++*stable;
  }
  rec.ThreadsMap->Set(key, true);
  // A default sleepMono means the record was never damped; otherwise the tag stays at pid -1 for
  // SleepDuration seconds after the latest damping, even after recovery.
  if (rec.sleepMono != std::chrono::steady_clock::time_point{} &&
      common::MonotonicNow() - rec.sleepMono < std::chrono::seconds(SleepDuration)) {
    rec.Tag = common::Sprintf("process=%s,pid=%d,type=%s", rec.Name, -1, type);
  }
}

std::optional<MetricList> ProcessMetricsSafe() {
  MetricList out;
  auto watched = MonitorProcesses();
  std::optional<common::Result<std::vector<ProcEntry>>> procs;
  // The command lines are read once per collection, whatever the number of
  // watched processes; a host without any is not listed at all.
  if (watched->empty()) {
    if (auto pids = sys::Pids(); !pids.ok()) {
      log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s",
                  pids.error().message());
    }
    return out;
  }
  procs = listProcesses();
  if (!procs->ok()) {
    log::ERRORF("[ProcessMetricsSafe] get all process info failed, err: %s",
                procs->error().message());
    return out;
  }
  {
    std::vector<std::string> texts;
    for (const auto& mp : *watched) texts.push_back(textForm(mp));
    log::INFO("MonitorProcesses", listText(texts));
  }
  // One total-memory reading is shared by all watched processes of this collection.
  TotalMemory total;
  for (const auto& mp : *watched) {
    log::INFO("monitorProcess", textForm(mp));
    ProcRecord rec = getProcRecordByName(mp);
    auto matched = getInfoByProcName(mp, **procs);
    // The record is not stored back, so a new one is dropped.
    if (!matched.ok()) {
      log::ERRORF("[funcs][getInfoByProcName] failed: %s\n", matched.error().message());
      continue;
    }
    if (matched->empty()) {
      // Goes out with the record's tag; the record is not stored back and ages out if no match
      // returns.
      out.push_back(GaugeValue(define::ProcAlive.Name, 0, {rec->Tag}));
      log::INFOF("[funcs][ProcessMetricsSafe] get process bytes empty: %s\n", mp.processname());
      continue;
    }
    // Uses the tag left from the previous collection (for a new record, the form without pid),
    // because the pid loop below rewrites it.
    out.push_back(GaugeValue(define::ProcAlive.Name, 1, {rec->Tag}));
    int stable = 0;
    for (int32_t pid : *matched) {
      setProcRecord(*rec, &stable, pid);
      addProcessValues(pid, rec->Name, rec->Tag, total, out);
    }
    // Only a damped record whose matched pids were all known recovers: three damped pids, all in
    // ThreadsMap, give stable 3, which equals 3.
    if (stable == static_cast<int>(matched->size())) {
      rec->status = true;
      rec->newThreadNum = 0;
      log::INFOF(
          "[funcs][ProcessMetricsSafe] process recovery from sleep state, Name: %s, stable proc "
          "num %d, sleep %d\n",
          rec->Name, stable, rec->sleepTime);
    }
    // Storing the record renews its 8 h keep time.
    ProcessDataMap().Set(rec->Name, rec);
  }
  return out;
}

}  // namespace agent::funcs
