// The mounted file systems that the file-system collector reports.
//
// `ListMountPoint` reads the host's /proc/mounts on every call and keeps the
// lines that pass the white lists of `lists` (device, mount point or type:
// any one is enough) and none of its black lists; the caller reads them from
// the configuration ("collector.filesys") at every call, so the host readers
// need no configuration of their own. A device whose name begins with "/dev"
// gives one entry, at its shortest mount point (the earlier one on equal
// length), so a disk bind-mounted into containers is reported once; other
// devices (tmpfs, proc, ...) give one entry per line. Entries come in the
// order of their first line. Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

struct MountPoint {
  std::string Device;
  std::string Point;
  std::string ReadOnly;  // "1" when mounted read-only, else "0"
};

// The white and black lists of the mount device, the mount point and the
// file-system type.
struct MountLists {
  struct Lists {
    std::vector<std::string> WhiteList;
    std::vector<std::string> Blacklist;
  };
  Lists MountDevice, MountPoint, FileSystem;
};

common::Result<std::vector<MountPoint>> ListMountPoint(const MountLists& lists);

}  // namespace agent::sys
