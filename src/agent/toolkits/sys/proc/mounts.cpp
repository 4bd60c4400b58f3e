/*
 * Lists the entries of the host's /proc/mounts that pass the configured white and black lists.
 * Repeated "/dev" devices are collapsed to one entry through a map from the device name to its
 * index in the output.
 */
#include "agent/toolkits/sys/proc/mounts.h"

#include <string_view>
#include <unordered_map>

#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/proc/regexp_list.h"
#include "common/base/hostpath.h"
#include "common/file/file.h"

namespace agent::sys {

namespace {
// The read-only flag is set only when "ro" is the first option.
bool readOnly(std::string_view options) { return options == "ro" || options.starts_with("ro,"); }
}  // namespace

common::Result<std::vector<MountPoint>> ListMountPoint(const MountLists& lists) {
  auto text = common::file::ToString(common::HostPath("/proc/mounts"));
  if (!text.ok()) return text.error();

  std::vector<MountPoint> out;
  std::unordered_map<std::string, size_t> devIndex;  // "/dev..." device -> its entry
  common::file::LineReader reader(std::move(*text));
  for (auto line = reader.ReadLine(); line.ok(); line = reader.ReadLine()) {
    auto f = Fields(*line);
    if (f.size() < 4) continue;
    std::string_view device = f[0], point = f[1], type = f[2], options = f[3];

    bool white = CheckRegexpList(device, lists.MountDevice.WhiteList, true) ||
                 CheckRegexpList(point, lists.MountPoint.WhiteList, true) ||
                 CheckRegexpList(type, lists.FileSystem.WhiteList, true);
    if (!white) continue;
    bool black = !CheckRegexpList(device, lists.MountDevice.Blacklist, false) ||
                 !CheckRegexpList(point, lists.MountPoint.Blacklist, false) ||
                 !CheckRegexpList(type, lists.FileSystem.Blacklist, false);
    if (black) continue;

    MountPoint m{std::string(device), std::string(point), readOnly(options) ? "1" : "0"};
    if (device.starts_with("/dev")) {
      // A later line of the same device replaces the entry in place, so the entry keeps the
      // position of its first line. The mount point must be strictly shorter, so on equal length
      // the earlier one stays.
      auto [it, fresh] = devIndex.emplace(m.Device, out.size());
      if (!fresh) {
        if (m.Point.size() < out[it->second].Point.size()) out[it->second] = std::move(m);
        continue;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace agent::sys
