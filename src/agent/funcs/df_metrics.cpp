/*
 * Reports disk space and inode values for the mounted file systems that the configured device,
 * mount-point and file-system lists let through. DfMetrics lists the mounts, reads each one's
 * usage and emits values tagged with device and mount point. Inode values and the eight gauge
 * families follow only when the file system counts inodes.
 */
#include "agent/funcs/df_metrics.h"

#include "agent/config/config.h"
#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/toolkits/sys/proc/device_usage.h"
#include "quillon/log/log.h"

namespace agent::funcs {

sys::MountLists ConfiguredMountLists() {
  return config::Read([](const config::GlobalConfig& c) {
    const config::FileSysConfig& f = c.Collector.FileSys;
    // White list and black list pairs, in the order device, mount point, file-system type.
    return sys::MountLists{{f.MountDevice.WhiteList, f.MountDevice.Blacklist},
                           {f.MountPoint.WhiteList, f.MountPoint.Blacklist},
                           {f.FileSystem.WhiteList, f.FileSystem.Blacklist}};
  });
}

std::optional<MetricList> DfMetrics() {
  auto mounts = sys::ListMountPoint(ConfiguredMountLists());
  if (!mounts.ok()) {
    quillon::log::ERROR("[funcs][DfMetrics] get disk mount point failed:", mounts.error());
    // Without the mount list nothing can be reported, so the whole run yields no list rather than
    // a partial one.
    return std::nullopt;
  }
  MetricList out;
  for (const auto& m : *mounts) {
    auto u = sys::BuildDeviceUsage(m.Device, m.Point, m.ReadOnly);
    if (!u.ok()) {
      quillon::log::ERROR("[funcs][DfMetrics] collect disk capacity failed:", u.error(), m.Device,
                          m.Point);
      continue;
    }
    // Mounts without blocks give no values and set no gauges.
    if (u->BlocksAll == 0) continue;

    // One tag string carries both labels, e.g. "device=/dev/sda1,mount=/".
    const std::vector<std::string> tags{"device=" + m.Device + ",mount=" + m.Point};
    out.push_back(GaugeValue(define::DiskUsed.Name, static_cast<double>(u->BlocksUsed), tags));
    out.push_back(GaugeValue(define::DiskFree.Name, static_cast<double>(u->BlocksFree), tags));
    out.push_back(GaugeValue(define::DiskUsedPercent.Name, u->BlocksUsedPercent, tags));
    out.push_back(GaugeValue(define::DiskFreePercent.Name, u->BlocksFreePercent, tags));
    out.push_back(GaugeValue(define::DiskFsReadOnly.Name, u->ReadOnly, tags));
    // Block values already pushed stay in the list; only the inode values and all gauges are
    // skipped.
    if (u->InodesAll == 0) continue;

    out.push_back(
        GaugeValue(define::DiskInodesUsed.Name, static_cast<double>(u->InodesUsed), tags));
    out.push_back(
        GaugeValue(define::DiskInodesFree.Name, static_cast<double>(u->InodesFree), tags));
    out.push_back(GaugeValue(define::DiskInodesUsedPercent.Name, u->InodesUsedPercent, tags));
    out.push_back(GaugeValue(define::DiskInodesFreePercent.Name, u->InodesFreePercent, tags));

    // Gauge labels go in the order device, mount point.
    const std::initializer_list<std::string_view> labels{m.Device, m.Point};
    define::ProDfFree.Set(labels, static_cast<double>(u->BlocksFree));
    define::ProDfUsed.Set(labels, static_cast<double>(u->BlocksUsed));
    define::ProDfFreePercent.Set(labels, u->BlocksFreePercent);
    define::ProDfUsedPercent.Set(labels, u->BlocksUsedPercent);
    define::ProInodesFree.Set(labels, static_cast<double>(u->InodesFree));
    define::ProInodesUsed.Set(labels, static_cast<double>(u->InodesUsed));
    define::ProInodesFreePercent.Set(labels, u->InodesFreePercent);
    define::ProInodesUsedPercent.Set(labels, u->InodesUsedPercent);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace agent::funcs
