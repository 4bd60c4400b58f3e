// The gauge families of the built-in collectors and the process-wide
// metrics registry.
//
// Each family is a gauge with the namespace "sys" and the subsystem "host",
// exposed as "sys_host_" followed by its name. A family is defined here for
// the whole life of the process and becomes visible in the exposition only
// once it is registered (`RegisterGauge`). Until then setting it does nothing
// at all: a family that is never registered keeps no series, so families
// labelled by pid cannot grow without bound. A registered family keeps one
// value per combination of label values, created when first set and kept with
// its last value for the life of the process; a family without labels is one
// value, 0 from its registration on.
//
// The registry refuses a second family of a name it already holds (its insert
// behaviour is Throw); `RegisterGauge` turns that into an error value.
//
// All families are constant-initialised (usable from any initialiser), never
// destroyed, and safe to set from any thread while the exposition reads them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace prometheus {
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace agent::define {

class GaugeFamily {
 public:
  constexpr GaugeFamily(std::string_view name, std::string_view help, std::string_view label1 = {},
                        std::string_view label2 = {})
      : name_(name),
        help_(help),
        labels_{label1, label2},
        labelCount_(label1.empty() ? 0 : (label2.empty() ? 1 : 2)) {}
  GaugeFamily(const GaugeFamily&) = delete;
  GaugeFamily& operator=(const GaugeFamily&) = delete;

  std::string_view Name() const { return name_; }
  // "sys_host_" + name: the name in the exposition.
  std::string FullName() const;
  std::string_view Help() const { return help_; }
  size_t LabelCount() const { return labelCount_; }
  std::string_view Label(size_t i) const { return labels_[i]; }

  // A family without labels. Nothing happens while unregistered.
  void Set(double v);
  // A family with labels: the values in the order of the labels. Nothing
  // happens while unregistered or when the count of values is wrong.
  void Set(std::initializer_list<std::string_view> labelValues, double v);

  bool Registered() const { return family_.load(std::memory_order_acquire) != nullptr; }
  // The registered family (owned by the registry), or null.
  prometheus::Family<prometheus::Gauge>* Family() const {
    return family_.load(std::memory_order_acquire);
  }

 private:
  friend common::Error RegisterGauge(GaugeFamily& g);

  std::string_view name_;
  std::string_view help_;
  std::array<std::string_view, 2> labels_;
  size_t labelCount_;
  std::atomic<prometheus::Family<prometheus::Gauge>*> family_{nullptr};
  std::atomic<prometheus::Gauge*> single_{nullptr};
};

// The process-wide registry that the exposition collects.
prometheus::Registry& MetricsRegistry();

// Registers the family with the process-wide registry. An error (and no
// change) when the registry already holds a family of the same name, this one
// included.
common::Error RegisterGauge(GaugeFamily& g);

// The 62 families, in the order of their definitions.
inline constinit GaugeFamily ProCpuUsage{"cpu_usage", "node cpu usage", "cpu"};
inline constinit GaugeFamily ProCpuIowait{"cpu_iowait", "node cpu iowait", "cpu"};
inline constinit GaugeFamily ProCpuIrq{"cpu_irq", "node cpu irq", "cpu"};
inline constinit GaugeFamily ProCpuSoftIrq{"cpu_softirq", "node cpu softirq", "cpu"};
inline constinit GaugeFamily ProCpuSoftIrqHigher50{"cpu_softirq_higher50",
                                                   "node cpu softirq higher 50", "cpu"};
inline constinit GaugeFamily ProCpuSoftIrqHigher70{"cpu_softirq_higher70",
                                                   "node cpu softirq higher 70", "cpu"};
inline constinit GaugeFamily ProCpuSoftIrqHigher85{"cpu_softirq_higher85",
                                                   "node cpu softirq higher 85", "cpu"};
inline constinit GaugeFamily ProCpuSoftIrqHigher90{"cpu_softirq_higher90",
                                                   "node cpu softirq higher 90", "cpu"};
inline constinit GaugeFamily ProcCpuIdle{"cpu_idle", "node cpu idle", "cpu"};
inline constinit GaugeFamily ProcCpuUser{"cpu_user", "node cpu user", "cpu"};
inline constinit GaugeFamily ProcCpuNice{"cpu_nice", "node cpu nice", "cpu"};
inline constinit GaugeFamily ProcCpuSystem{"cpu_system", "node cpu system", "cpu"};
inline constinit GaugeFamily ProcCpuSteal{"cpu_steal", "node cpu steal", "cpu"};
inline constinit GaugeFamily ProcCpuGuest{"cpu_guest", "node cpu guest", "cpu"};
inline constinit GaugeFamily ProMemUsed{"memory_used", "node memory used"};
inline constinit GaugeFamily ProMemFree{"memory_free", "node memory free"};
inline constinit GaugeFamily ProMemUsedPercent{"memory_used_percent", "node memory used percent"};
inline constinit GaugeFamily ProMemFreePercent{"memory_free_percent", "node memory free percent"};
inline constinit GaugeFamily ProIoReadRequests{"disk_io_read_requests", "node disk read iops",
                                               "device"};
inline constinit GaugeFamily ProIoWriteRequests{"disk_io_write_requests", "node disk write iops",
                                                "device"};
inline constinit GaugeFamily ProIoUtil{"disk_io_util", "node disk io util", "device"};
inline constinit GaugeFamily ProDfFree{"disk_df_free", "node disk df free", "device", "mount"};
inline constinit GaugeFamily ProDfUsed{"disk_df_used", "node disk df used", "device", "mount"};
inline constinit GaugeFamily ProDfFreePercent{"disk_df_free_percent", "node disk df free percent",
                                              "device", "mount"};
inline constinit GaugeFamily ProDfUsedPercent{"disk_df_used_percent", "node disk df used percent",
                                              "device", "mount"};
inline constinit GaugeFamily ProInodesFree{"disk_inodes_free", "node disk inodes free", "device",
                                           "mount"};
inline constinit GaugeFamily ProInodesUsed{"disk_inodes_used", "node disk inodes used", "device",
                                           "mount"};
inline constinit GaugeFamily ProInodesFreePercent{
    "disk_inodes_free_percent", "node disk inodes free percent", "device", "mount"};
inline constinit GaugeFamily ProInodesUsedPercent{
    "disk_inodes_used_percent", "node disk inodes used percent", "device", "mount"};
inline constinit GaugeFamily ProIoReadBytes{"disk_io_read_bytes", "node disk io read bytes",
                                            "device"};
inline constinit GaugeFamily ProIoWriteBytes{"disk_io_Write_bytes", "node disk io write bytes",
                                             "device"};
inline constinit GaugeFamily ProNetInBytes{"net_in_bytes", "node net in bytes", "iface"};
inline constinit GaugeFamily ProNetOutBytes{"net_out_bytes", "node net out bytes", "iface"};
inline constinit GaugeFamily ProNetInPercent{"net_in_percent", "node net in percent", "iface"};
inline constinit GaugeFamily ProNetOutPercent{"net_out_percent", "node net out percent", "iface"};
inline constinit GaugeFamily ProLoadAvg1Min{"loadavg1min", "node load avg 1 min"};
inline constinit GaugeFamily ProLoadAvg5Min{"loadavg5min", "node load avg 5 min"};
inline constinit GaugeFamily ProLoadAvg15Min{"loadavg15min", "node load avg 15 min"};
inline constinit GaugeFamily ProPluginCurrentLatency{"plugin_current_latency",
                                                     "node plugin current latency", "plugin"};
inline constinit GaugeFamily ProPluginMaxLatency{"plugin_max_latency", "node plugin max latency",
                                                 "plugin"};
inline constinit GaugeFamily ProPluginFailNum{"plugin_fail_num", "node plugin fail number",
                                              "plugin"};
inline constinit GaugeFamily ProProcessCpu{"process_cpu_usage", "", "process", "pid"};
inline constinit GaugeFamily ProProcessMem{"process_memory_usage", "", "process", "pid"};
inline constinit GaugeFamily ProProcessOpenFile{"process_open_file", "", "process", "pid"};
inline constinit GaugeFamily ProProcessEtime{"process_etime", "", "process", "pid"};
inline constinit GaugeFamily ProProcessRss{"process_rss", "", "process", "pid"};
inline constinit GaugeFamily ProProcessAlive{"process_alive", "", "process", "pid"};
inline constinit GaugeFamily ProTopProcessCpu{"top_process_cpu", "", "process", "pid"};
inline constinit GaugeFamily ProTopProcessMem{"top_process_memory", "", "process", "pid"};
inline constinit GaugeFamily ProTopProcessOpenFile{"top_process_open_file_num", "", "process",
                                                   "pid"};
inline constinit GaugeFamily ProPortAlive{"port_alive", "", "port"};
inline constinit GaugeFamily ProTcpConnCount{"tcp_connection_count", "", "status"};
inline constinit GaugeFamily ProAgentStatus{"agent_status", "", "item"};
inline constinit GaugeFamily ProAgentAddrResolution{"agent_address_resolution", ""};
inline constinit GaugeFamily ProAgentRetry{"agent_retry", ""};
inline constinit GaugeFamily ProAgentRetryGray{"agent_retry_gray", ""};
inline constinit GaugeFamily ProAgentUpdateStatus{"agent_update_status", "", "item"};
inline constinit GaugeFamily ProKernelLogWarn{"kernel_log", "", "type"};
inline constinit GaugeFamily ProFillDataVolume{"fill_data_volume", ""};
inline constinit GaugeFamily ProOpenFileNumUsed{"open_file_num_used", "open file number now"};
inline constinit GaugeFamily ProOpenFileUsedPercent{"open_file_used_percent",
                                                    "open file number used percent"};
inline constinit GaugeFamily ProOpenFileNumMax{"open_file_num_max", "open file number max"};

// Every family above, in that order.
const std::array<GaugeFamily*, 62>& AllGauges();

}  // namespace agent::define
