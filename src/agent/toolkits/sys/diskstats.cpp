/*
 * Reads /proc/diskstats under the host path and gives one DiskStats per line. Lines with fewer
 * than four fields, with a zero read count, or with a field count CheckKernelRelease rejects are
 * skipped. A number that does not parse fails the whole list, and every entry carries the one
 * timestamp taken before the read.
 */
#include "agent/toolkits/sys/diskstats.h"

#include <array>

#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/kernel_version.h"
#include "common/base/clock.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/file.h"

namespace agent::sys {

common::Result<std::vector<DiskStats>> ListDiskStats() {
  const auto now = common::GetClock().Now();
  const std::string path = common::HostPath("/proc/diskstats");
  if (!common::file::IsExist(path)) return common::Error(path + " not exists");
  auto text = common::file::ToString(path);
  if (!text.ok()) return text.error();

  std::vector<DiskStats> out;
  common::file::LineReader reader(std::move(*text));
  for (auto line = reader.ReadLine(); line.ok(); line = reader.ReadLine()) {
    auto f = Fields(*line);
    // f[3] is the read request count; a device that never completed a read is skipped.
    if (f.size() < 4 || f[3] == "0") continue;
    if (!CheckKernelRelease(static_cast<int64_t>(f.size()))) continue;

    DiskStats d;
    auto minor = common::ParseInt64(f[1]);
    if (!minor) return NumberError(f[1]);
    d.Minor = *minor;
    d.Device = std::string(f[2]);
    // Counter i comes from field 3 + i, in the kernel's column order.
    const std::array<uint64_t*, 11> counters{&d.ReadRequests, &d.ReadMerged,       &d.ReadSectors,
                                             &d.MsecRead,     &d.WriteRequests,    &d.WriteMerged,
                                             &d.WriteSectors, &d.MsecWrite,        &d.IosInProgress,
                                             &d.MsecTotal,    &d.MsecWeightedTotal};
    for (size_t i = 0; i < counters.size(); ++i) {
      auto v = common::ParseUint64(f[3 + i]);
      if (!v) return NumberError(f[3 + i]);
      *counters[i] = *v;
    }
    d.TS = now;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace agent::sys
