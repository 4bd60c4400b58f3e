/*
 * Decides whether the field count of a /proc/diskstats row suits the running kernel. The stored
 * release text is parsed into major and minor numbers, which pick the release range of each column
 * layout. The release is parsed anew on every call.
 */
#include "agent/toolkits/sys/proc/kernel_version.h"

#include <string_view>

#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/proc/release.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::sys {

bool KernelVersion::Compare(int64_t size) const {
  const bool upTo417 = Major < 4 || (Major == 4 && Minor <= 17);
  const bool from418To54 = (Major == 4 && Minor >= 18) || (Major == 5 && Minor <= 4);
  const bool from55 = (Major == 5 && Minor >= 5) || Major > 5;
  // Example: release 4.18 with a row of 14 fields falls in the middle range, which needs 18, so
  // the row is refused and logged.
  if ((upTo417 && size == 14) || (from418To54 && size == 18) || (from55 && size == 20)) {
    return true;
  }
  quillon::log::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %s, size: %d",
      common::Sprintf("%d.%d", Major, Minor), size);
  return false;
}

common::Result<KernelVersion> GeneKernelVersion(const std::string& v) {
  std::string_view rest(v);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    quillon::log::ERRORF(
        "[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n", v);
    return common::Error("InValid kernel version: " + v);
  }
  std::string_view major = rest.substr(0, dot);
  rest.remove_prefix(dot + 1);
  // Without a second dot the minor runs to the end of the text, so "5.15" gives 5 and 15.
  std::string_view minor = rest.substr(0, rest.find('.'));

  KernelVersion kv;
  auto ma = common::ParseInt64(major);
  if (!ma) {
    return common::Error(common::Sprintf("parse major version: %s failed, err: %s", v,
                                         NumberError(major).message()));
  }
  auto mi = common::ParseInt64(minor);
  if (!mi) {
    return common::Error(common::Sprintf("parse minor version: %s failed, err: %s", v,
                                         NumberError(minor).message()));
  }
  kv.Major = *ma;
  kv.Minor = *mi;
  return kv;
}

bool CheckKernelRelease(int64_t size) {
  auto kv = GeneKernelVersion(ReleaseVersion());
  // An unparsable release refuses every row.
  if (!kv.ok()) return false;
  return kv->Compare(size);
}

}  // namespace agent::sys
