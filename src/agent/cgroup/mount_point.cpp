/*
 * Finds the cgroup hierarchy's root from the mount table. It records that root and the agent's CPU
 * and memory group paths in the shared state under its mutex, so the getters see all three
 * together.
 */
#include <string_view>
#include <vector>

#include "agent/cgroup/cgroup.h"
#include "agent/cgroup/state.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::cgroup {

namespace {
// Fields as a split at every single blank gives them (empty ones included).
std::vector<std::string_view> splitBlank(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    if (sp == std::string_view::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
}
}  // namespace

common::Error findCGroupsMountPoint() {
  auto text = common::file::ToString(detail::mountTablePath());
  if (!text.ok()) {
    quillon::log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
                        text.error());
    return text.error();
  }
  common::file::LineReader reader(std::move(*text));
  for (;;) {
    auto line = reader.ReadLine();
    // The end of the text, or a read error, ends the search with the not-mounted error.
    if (!line.ok()) break;
    auto fields = splitBlank(*line);
    // Each mount table line holds device, mount point and type, and the first line of type
    // "cgroup" wins. For example, "/sys/fs/cgroup/cpu" gives the root "/sys/fs/cgroup", placed
    // behind the test root prefix.
    if (fields.size() < 3 || fields[2] != "cgroup") continue;
    std::string_view mountPoint = fields[1];
    size_t slash = mountPoint.rfind('/');
    std::string dir = detail::cgroupRoot();
    if (slash != std::string_view::npos) dir += mountPoint.substr(0, slash);
    auto& s = detail::state();
    common::MutexLock lock(s.mu);
    s.dir = dir;
    s.dirCpu = dir + "/cpu/tessal3_agent";
    s.dirMem = dir + "/memory/tessal3_agent";
    return {};
  }
  return common::Error("cgroup is not mount");
}

}  // namespace agent::cgroup
