/*
 * Parses the host's /proc/diskstats into one DiskStats record per row. ListDiskStats takes the
 * wall time and the monotonic time once, before reading, so every record of a call carries the
 * same stamps. It reads through a ProcFile kept for the life of the process and passes the text to
 * parseDiskStats.
 */
#include "agent/toolkits/sys/proc/diskstats.h"

#include <array>

#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/proc/kernel_version.h"
#include "common/base/clock.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/file.h"
#include "common/file/proc_file.h"

namespace agent::sys {

namespace {

common::Result<std::vector<DiskStats>> parseDiskStats(std::string_view text,
                                                      std::chrono::system_clock::time_point now,
                                                      std::chrono::steady_clock::time_point mono) {
  std::vector<DiskStats> out;
  std::vector<std::string_view> f;
  for (std::string_view line; NextLine(text, line);) {
    FieldsInto(line, f);
    // Field 3 is the count of completed reads; a row with too few fields or with no completed
    // reads is skipped.
    if (f.size() < 4 || f[3] == "0") continue;
    // The row's whole field count must fit the release; 14 is the smallest count accepted, so f[3]
    // to f[13] exist below.
    if (!CheckKernelRelease(static_cast<int64_t>(f.size()))) continue;

    DiskStats d;
    // Field 0, the major number, is not parsed; field 1 is the minor and field 2 the device name.
    auto minor = common::ParseInt64(f[1]);
    if (!minor) return NumberError(f[1]);
    d.Minor = *minor;
    d.Device = std::string(f[2]);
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
    d.Mono = mono;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

common::Result<std::vector<DiskStats>> ListDiskStats() {
  const auto now = common::GetClock().Now();
  const auto mono = common::GetClock().Monotonic();
  static common::file::ProcFile& file = *new common::file::ProcFile("/proc/diskstats");
  auto got = file.Read([&](std::string_view text) { return parseDiskStats(text, now, mono); });
  if (!got.ok()) {
    const std::string path = common::HostPath("/proc/diskstats");
    // A failed read is replaced by a plain message only when the file is absent; otherwise the
    // read's own error is returned.
    if (!common::file::IsExist(path)) return common::Error(path + " not exists");
  }
  return got;
}

}  // namespace agent::sys
