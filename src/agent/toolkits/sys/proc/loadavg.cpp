/*
 * Reads the first three fields of the host's /proc/loadavg, the 1, 5 and 15 minute averages,
 * through a ProcFile kept for the life of the process; the later fields are ignored.
 */
#include "agent/toolkits/sys/proc/loadavg.h"

#include "agent/toolkits/sys/fields.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/proc_file.h"

namespace agent::sys {

common::Result<Loadavg> LoadAvg() {
  static common::file::ProcFile& file = *new common::file::ProcFile("/proc/loadavg");
  return file.Read([](std::string_view text) -> common::Result<Loadavg> {
    auto f = Fields(TrimSpace(text));
    if (f.size() < 3) {
      return common::Error(common::HostPath("/proc/loadavg") + ": fewer than three fields");
    }
    double avg[3];
    for (size_t i = 0; i < 3; ++i) {
      auto v = common::ParseDouble(f[i]);
      if (!v) return NumberError(f[i]);
      avg[i] = *v;
    }
    return Loadavg{avg[0], avg[1], avg[2]};
  });
}

}  // namespace agent::sys
