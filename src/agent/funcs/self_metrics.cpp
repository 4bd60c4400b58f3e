#include "agent/funcs/self_metrics.h"

#include <unistd.h>

#include "agent/cache/counters.h"
#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "agent/funcs/process_cpu.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace log = quillon::log;

namespace {

// Resident MiB, 0 when it cannot be read.
double memMiB(int32_t pid) {
  auto m = GetMemUsage(pid);
  return m.ok() ? static_cast<double>(*m) : 0;
}

}  // namespace

common::Result<std::string> getPid() {
  // The bracket matches the same command lines but not that of a lookup like
  // this one running at the same time (another agent's on the host), which
  // would otherwise count as a second updater.
  auto child = sys::Child::Start(sys::Command{"pgrep", {"-f", "agent-updat[e]/bin/agent-update"}});
  // pgrep ends with status 1 when nothing matches; a failure of the command
  // itself shows as empty output all the same.
  common::Error ignored = child->Wait();
  (void)ignored;
  std::string out(sys::TrimSpace(child->Stdout()));
  if (out.empty()) return common::Error("process not exist");
  if (out.find('\n') != std::string::npos) return common::Error("multiple process");
  return out;
}

std::optional<MetricList> AgentMetrics() {
  const auto self = static_cast<int32_t>(::getpid());
  double cpu = 0;
  if (auto c = getProcessStat(self); c.ok()) {
    cpu = *c;
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.error());
  }
  const double mem = memMiB(self);
  define::ProAgentStatus.Set({"cpu"}, cpu);
  define::ProAgentStatus.Set({"memory"}, mem);
  define::ProAgentStatus.Set({"alive"}, 1);

  MetricList out{
      GaugeValue("sys.host.agent.alive", 1),
      GaugeValue("sys.host.agent.cpu.usage", cpu),
      GaugeValue("sys.host.agent.memory.used", mem),
  };
  auto updater = getPid();
  if (!updater.ok()) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.error());
    return out;
  }
  auto parsed = common::ParseInt64(*updater);
  if (!parsed || *parsed <= 0 || *parsed > INT32_MAX) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", sys::NumberError(*updater));
    return out;
  }
  const auto pid = static_cast<int32_t>(*parsed);
  double ucpu = 0;
  if (auto c = getProcessStat(pid); c.ok()) {
    ucpu = *c;
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", c.error());
  }
  const double umem = memMiB(pid);
  define::ProAgentUpdateStatus.Set({"cpu"}, ucpu);
  define::ProAgentUpdateStatus.Set({"mem"}, umem);
  out.push_back(GaugeValue("sys.host.agentupdate.cpu.usage", ucpu));
  out.push_back(GaugeValue("sys.host.agentupdate.memory.used", umem));
  return out;
}

std::optional<MetricList> AgentAddrResolution() {
  const std::string addr =
      config::Read([](const config::GlobalConfig& c) { return c.Plugin.Wget; });
  const double v = CheckAddr(addr) ? 0 : 1;
  define::ProAgentAddrResolution.Set(v);
  return MetricList{GaugeValue("sys.host.agent.addr.resolution", v)};
}

std::optional<MetricList> AgentRetry() {
  const auto retry = static_cast<double>(cache::TransferRetryNum.load());
  const auto gray = static_cast<double>(cache::TransferGrayRetryNum.load());
  define::ProAgentRetry.Set(retry);
  define::ProAgentRetryGray.Set(gray);
  return MetricList{
      GaugeValue("sys.host.agent.retry", retry),
      GaugeValue("sys.host.agent.gray.retry", gray),
  };
}

}  // namespace agent::funcs
