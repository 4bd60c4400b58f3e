/*
 * Binds fixed gauge descriptions to a process-wide Prometheus registry. Each GaugeFamily is
 * constant data until RegisterGauge builds its Prometheus family. Registration then publishes the
 * family pointer, and for an unlabelled family a single gauge, through release stores. Set reads
 * these with acquire loads and does nothing while they are null, which gives unregistered families
 * no series. AllGauges lists every family in definition order.
 */
#include "agent/define/gauges.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <exception>
#include <mutex>

namespace agent::define {

std::string GaugeFamily::FullName() const { return "sys_host_" + std::string(name_); }

void GaugeFamily::Set(double v) {
  // Only an unlabelled family has single_ set, so on a labelled family this overload does nothing.
  if (auto* g = single_.load(std::memory_order_acquire)) g->Set(v);
}

void GaugeFamily::Set(std::initializer_list<std::string_view> labelValues, double v) {
  auto* f = family_.load(std::memory_order_acquire);
  // A value count that differs from the label count is ignored. A family with "device" and "mount"
  // labels ignores Set({"sda"}, v).
  if (f == nullptr || labelCount_ == 0 || labelValues.size() != labelCount_) return;
  prometheus::Labels labels;
  size_t i = 0;
  for (std::string_view value : labelValues) {
    // The i-th label name is paired with the i-th value, in the order the constructor received the
    // labels.
    labels.emplace(std::string(labels_[i++]), std::string(value));
  }
  try {
    // Add returns the existing gauge for the same label set, or creates it on first use.
    f->Add(labels).Set(v);
  } catch (const std::exception&) {
    // Only invalid label names throw, and ours are fixed and valid.
  }
}

prometheus::Registry& MetricsRegistry() {
  // The registry is allocated once and never destroyed, so it stays usable by any thread during
  // process exit.
  static prometheus::Registry& registry =
      *new prometheus::Registry(prometheus::Registry::InsertBehavior::Throw);
  return registry;
}

common::Error RegisterGauge(GaugeFamily& g) {
  // The lock serialises registrations. Of two concurrent registrations under one name, the second
  // gets the registry's throw and returns an error.
  static std::mutex& mu = *new std::mutex;
  std::lock_guard lock(mu);
  try {
    auto& family = prometheus::BuildGauge()
                       .Name(g.FullName())
                       .Help(std::string(g.help_))
                       .Register(MetricsRegistry());
    // single_ is stored before family_, so once Registered() is true an unlabelled family's gauge
    // pointer is already visible.
    if (g.labelCount_ == 0) g.single_.store(&family.Add({}), std::memory_order_release);
    g.family_.store(&family, std::memory_order_release);
  } catch (const std::exception& e) {
    // On failure neither pointer is stored, so the family stays unregistered.
    return common::Error("register gauge " + g.FullName() + ": " + e.what());
  }
  return {};
}

const std::array<GaugeFamily*, 62>& AllGauges() {
  // The array type fixes 62 slots. More initialisers fail to compile, and fewer would leave the
  // remaining slots as null pointers.
  static const std::array<GaugeFamily*, 62> all = {
      &ProCpuUsage,
      &ProCpuIowait,
      &ProCpuIrq,
      &ProCpuSoftIrq,
      &ProCpuSoftIrqHigher50,
      &ProCpuSoftIrqHigher70,
      &ProCpuSoftIrqHigher85,
      &ProCpuSoftIrqHigher90,
      &ProcCpuIdle,
      &ProcCpuUser,
      &ProcCpuNice,
      &ProcCpuSystem,
      &ProcCpuSteal,
      &ProcCpuGuest,
      &ProMemUsed,
      &ProMemFree,
      &ProMemUsedPercent,
      &ProMemFreePercent,
      &ProIoReadRequests,
      &ProIoWriteRequests,
      &ProIoUtil,
      &ProDfFree,
      &ProDfUsed,
      &ProDfFreePercent,
      &ProDfUsedPercent,
      &ProInodesFree,
      &ProInodesUsed,
      &ProInodesFreePercent,
      &ProInodesUsedPercent,
      &ProIoReadBytes,
      &ProIoWriteBytes,
      &ProNetInBytes,
      &ProNetOutBytes,
      &ProNetInPercent,
      &ProNetOutPercent,
      &ProLoadAvg1Min,
      &ProLoadAvg5Min,
      &ProLoadAvg15Min,
      &ProPluginCurrentLatency,
      &ProPluginMaxLatency,
      &ProPluginFailNum,
      &ProProcessCpu,
      &ProProcessMem,
      &ProProcessOpenFile,
      &ProProcessEtime,
      &ProProcessRss,
      &ProProcessAlive,
      &ProTopProcessCpu,
      &ProTopProcessMem,
      &ProTopProcessOpenFile,
      &ProPortAlive,
      &ProTcpConnCount,
      &ProAgentStatus,
      &ProAgentAddrResolution,
      &ProAgentRetry,
      &ProAgentRetryGray,
      &ProAgentUpdateStatus,
      &ProKernelLogWarn,
      &ProFillDataVolume,
      &ProOpenFileNumUsed,
      &ProOpenFileUsedPercent,
      &ProOpenFileNumMax,
  };
  return all;
}

}  // namespace agent::define
