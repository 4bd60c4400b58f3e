/*
 * Fills a Mem from the host's /proc/meminfo. Each line's key is matched against WANT, and its
 * number is stored through the member pointer at the same index in kFields.
 */
#include "agent/toolkits/sys/proc/meminfo.h"

#include "agent/toolkits/sys/fields.h"
#include "common/base/number.h"
#include "common/file/proc_file.h"

namespace agent::sys {

namespace {
// The field of each key of WANT, in the same order.
constexpr std::array<uint64_t Mem::*, WANT.size()> kFields{
    &Mem::Buffers,      &Mem::Cached,    &Mem::MemTotal, &Mem::MemFree,
    &Mem::MemAvailable, &Mem::SwapTotal, &Mem::SwapFree};
}  // namespace

common::Result<Mem> MemInfo() {
  static common::file::ProcFile& file = *new common::file::ProcFile("/proc/meminfo");
  return file.Read([](std::string_view text) -> common::Result<Mem> {
    Mem m;
    std::vector<std::string_view> f;
    for (std::string_view line; NextLine(text, line);) {
      FieldsInto(line, f);
      // Only lines of key, number and unit count, such as "MemTotal: 16318464 kB"; lines without a
      // unit are passed over.
      if (f.size() != 3) continue;
      for (size_t i = 0; i < WANT.size(); ++i) {
        if (f[0] != WANT[i]) continue;
        if (auto v = common::ParseUint64(f[1])) m.*kFields[i] = *v;
        break;
      }
    }
    m.SwapUsed = m.SwapTotal > m.SwapFree ? m.SwapTotal - m.SwapFree : 0;
    return m;
  });
}

}  // namespace agent::sys
