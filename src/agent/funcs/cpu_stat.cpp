/*
 * Computes per-line CPU percentages from the store's two newest /proc/stat samples. The sampler
 * feeds the process-wide store through UpdateCpuStat, and Carry adjusts each incoming sample
 * before it enters. CpuSharesOf copies one line's two readings under the shared lock and hands
 * them to ComputeCpuShares. Each single-share accessor makes its own CpuSharesOf call, so two
 * accessors called one after the other may see different sample pairs if the sampler ran between
 * them.
 */
#include "agent/funcs/cpu_stat.h"

#include <limits>

#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// Counters that went backwards give 0 instead of a wrapped 64-bit value near 2^64.
uint64_t delta(uint64_t newer, uint64_t older) { return newer >= older ? newer - older : 0; }

// A total of 0 makes 0/0, which is NaN.
double share(uint64_t newer, uint64_t older, double total) {
  return static_cast<double>(delta(newer, older)) * 100 / total;
}

}  // namespace

// Works on the pair before next is shifted in. A line whose Total equals its newest reading's
// takes that reading, and the newest slot takes the previous reading. Once next becomes the newest
// sample, the line still holds its last two differing readings. Lines missing from either sample
// are left alone, and nothing happens until both samples exist.
void CpuStatSource::Carry(ProcStatPair& h, ProcStat& next) {
  static_assert(historyCount == 2, "the carried pair is the newest and the previous sample");
  if (!h[0] || !h[1]) return;
  for (auto& [name, usage] : next.Cpus) {
    auto newest = h[0]->Cpus.find(name);
    auto previous = h[1]->Cpus.find(name);
    if (newest == h[0]->Cpus.end() || previous == h[1]->Cpus.end()) continue;
    if (usage.Total != newest->second.Total) continue;
    usage = newest->second;
    newest->second = previous->second;
  }
}

CpuStatStore& CpuStore() {
  // Heap-allocated and never destroyed, so it outlives static destruction.
  static CpuStatStore& s = *new CpuStatStore;
  return s;
}

common::Error UpdateCpuStat() { return CpuStore().Update(); }

bool CpuPrepared() { return CpuStore().Full(); }

ProcStatPair GetProcStats() { return CpuStore().Last(); }

ProcStatPair CpuSamples() { return CpuStore().Last(); }

CpuShares ComputeCpuShares(const CpuUsage* newest, const CpuUsage* previous) {
  if (newest == nullptr || previous == nullptr) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    return CpuShares{nan, nan, nan, nan, nan, nan, nan, nan, nan, nan};
  }
  const CpuUsage& n = *newest;
  const CpuUsage& p = *previous;
  // Example: Total 1200→1400 and Idle 900→1050 give total 200 and idle 150, so Usage 25 and Idle
  // 75; User 400→430 then gives 15.
  const double total = static_cast<double>(delta(n.Total, p.Total));
  const double idle = static_cast<double>(delta(n.Idle, p.Idle));

  CpuShares s;
  s.Usage = 100 * (total - idle) / total;
  s.Idle = 100 * idle / total;
  // The other counters fall to 0 through delta without a log line; only iowait going backwards is
  // logged.
  if (n.Iowait < p.Iowait) {
    // The kernel's iowait counter is known to go backwards.
    quillon::log::WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    s.Iowait = 0;
  } else {
    s.Iowait = share(n.Iowait, p.Iowait, total);
  }
  s.Irq = share(n.Irq, p.Irq, total);
  s.SoftIrq = share(n.SoftIrq, p.SoftIrq, total);
  s.User = share(n.User, p.User, total);
  s.Nice = share(n.Nice, p.Nice, total);
  s.System = share(n.System, p.System, total);
  s.Steal = share(n.Steal, p.Steal, total);
  s.Guest = share(n.Guest, p.Guest, total);
  return s;
}

CpuShares CpuSharesOf(const CpuStatStore& store, const std::string& cpu) {
  // Both readings of the name, copied out under the shared lock.
  auto [newest, previous] = store.Read([&cpu](const ProcStatPair& h) {
    std::pair<std::optional<CpuUsage>, std::optional<CpuUsage>> out;
    for (int i = 0; i < historyCount; ++i) {
      const auto& sample = h[i];
      if (!sample) continue;
      auto it = sample->Cpus.find(cpu);
      if (it == sample->Cpus.end()) continue;
      (i == 0 ? out.first : out.second) = it->second;
    }
    return out;
  });
  return ComputeCpuShares(newest ? &*newest : nullptr, previous ? &*previous : nullptr);
}

namespace {

template <class F>
double shareOf(const std::string& cpu, F pick) {
  return pick(CpuSharesOf(CpuStore(), cpu));
}

}  // namespace

double cpuUsage(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Usage; });
}
double cpuIdleUsage(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Idle; });
}
double cpuIowait(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Iowait; });
}
double cpuIrq(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Irq; });
}
double cpuSoftIrq(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.SoftIrq; });
}
double cpuUser(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.User; });
}
double cpuNice(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Nice; });
}
double cpuSystem(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.System; });
}
double cpuSteal(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Steal; });
}
double cpuGuest(const std::string& cpu) {
  return shareOf(cpu, [](const CpuShares& s) { return s.Guest; });
}

}  // namespace agent::funcs
