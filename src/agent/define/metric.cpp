/*
 * Describes the metric groups and renders them as JSON. MetricOverview builds, once, a map from
 * each group type to an optional list of metric descriptions; the groups given nullopt have no
 * list. MetricOverviewJSON walks that map and writes an object that maps each group's text to an
 * array of {Name, NameCHN, Annotation} objects, or to null for a group without a list.
 */
#include "agent/define/metric.h"

#include <nlohmann/json.hpp>

namespace agent::define {

const Overview& MetricOverview() {
  // The map is built on first call, with thread-safe static initialisation, and is never
  // destroyed.
  static const Overview& overview = *new Overview{
      {CPU, std::vector<Metric>{CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice,
                                CpuSystem, CpuSteal, CpuGuest, CpuSoftIrqHigher50,
                                CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {DISK, std::vector<Metric>{DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent,
                                 DiskFsReadOnly, DiskInodesFree, DiskInodesUsed,
                                 DiskInodesFreePercent, DiskInodesUsedPercent}},
      {IO, std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait,
                               DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {LOAD, std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {PROC, std::vector<Metric>{ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage,
                                 ProcCpuUsage, ProcCountStatusR, ProcCountStatusD, ProcCountStatusS,
                                 ProcCountStatusZ}},
      {NET, std::nullopt},
      {MEM, std::nullopt},
      {SOCKET, std::nullopt},
      {KLOG, std::nullopt},
      {SELF, std::nullopt},
  };
  return overview;
}

std::string MetricOverviewJSON() {
  // Groups come out of the map in ascending order of their texts; entry
  // members keep the order Name, NameCHN, Annotation.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [type, list] : MetricOverview()) {
    // A group without a list becomes JSON null, not an empty array.
    if (!list) {
      out[type.String()] = nullptr;
      continue;
    }
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const Metric& m : *list) {
      nlohmann::ordered_json e;
      e["Name"] = m.Name;
      e["NameCHN"] = m.NameCHN;
      e["Annotation"] = m.Annotation;
      arr.push_back(std::move(e));
    }
    out[type.String()] = std::move(arr);
  }
  // dump without an indent gives compact single-line text.
  return out.dump();
}

}  // namespace agent::define
