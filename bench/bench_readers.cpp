// The host readers on the real host: one pass of every reader the network,
// disk, file-system, memory, load and open-file collectors use (mounts with
// the lists and a statfs per kept mount point, /proc/net/dev with each
// interface's speed file, /proc/diskstats, /proc/loadavg, /proc/meminfo, the
// first lines of /proc/sys/fs/file-nr and file-max), beside the floor of
// reading the same files through descriptors opened once (pread from offset
// 0 into a reused buffer, fstatfs on held mount-point descriptors), measured
// in the same run for as many iterations. The counter "x_floor" is the pass's
// time divided by the floor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/funcs/df_metrics.h"
#include "agent/funcs/open_file_num.h"
#include "agent/toolkits/sys/proc/device_usage.h"
#include "agent/toolkits/sys/proc/diskstats.h"
#include "agent/toolkits/sys/proc/loadavg.h"
#include "agent/toolkits/sys/proc/meminfo.h"
#include "agent/toolkits/sys/proc/mounts.h"
#include "agent/toolkits/sys/proc/net_dev.h"
#include "agent/toolkits/sys/proc/release.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sys = agent::sys;

// Lists as a host would configure them: block devices and the usual disk
// file systems, without the kernel's own trees.
void configure() {
  agent::config::Write([](agent::config::GlobalConfig& c) {
    auto& f = c.Collector.FileSys;
    f.MountDevice.WhiteList = {"^/dev/"};
    f.FileSystem.WhiteList = {"^(ext4|xfs|btrfs|overlay)$"};
    f.MountPoint.Blacklist = {"^/(proc|sys)(/|$)"};
  });
  struct utsname u {};
  if (::uname(&u) == 0) agent::sys::SetReleaseVersion(u.release);
}

size_t readerPass() {
  size_t n = 0;
  if (auto mounts = sys::ListMountPoint(agent::funcs::ConfiguredMountLists()); mounts.ok()) {
    for (const auto& m : *mounts) {
      if (auto u = sys::BuildDeviceUsage(m.Device, m.Point, m.ReadOnly); u.ok()) ++n;
    }
  }
  if (auto ifs = sys::NetIfs({}); ifs.ok()) n += ifs->size();
  if (auto disks = sys::ListDiskStats(); disks.ok()) n += disks->size();
  if (sys::LoadAvg().ok()) ++n;
  if (sys::MemInfo().ok()) ++n;
  for (const char* f : {"/proc/sys/fs/file-nr", "/proc/sys/fs/file-max"}) {
    if (agent::funcs::getSysOpenFileStat(f, agent::funcs::singleLine).ok()) ++n;
  }
  return n;
}

// The same files, opened once.
struct Held {
  std::vector<int> files;
  std::vector<int> mountPoints;

  Held() {
    std::vector<std::string> paths{"/proc/mounts",         "/proc/net/dev", "/proc/diskstats",
                                   "/proc/loadavg",        "/proc/meminfo", "/proc/sys/fs/file-nr",
                                   "/proc/sys/fs/file-max"};
    if (auto ifs = sys::NetIfs({}); ifs.ok()) {
      for (const auto& i : *ifs) paths.push_back("/sys/class/net/" + i.Iface + "/speed");
    }
    for (const auto& p : paths) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) files.push_back(fd);
    }
    if (auto mounts = sys::ListMountPoint(agent::funcs::ConfiguredMountLists()); mounts.ok()) {
      for (const auto& m : *mounts) {
        int fd = ::open(m.Point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) mountPoints.push_back(fd);
      }
    }
  }

  size_t pass() const {
    static char buf[1 << 16];
    size_t total = 0;
    for (int fd : files) {
      ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n > 0) total += static_cast<size_t>(n);
    }
    for (int fd : mountPoints) {
      struct statfs st {};
      if (::fstatfs(fd, &st) == 0) total += st.f_bsize;
    }
    return total;
  }
};

const Held& held() {
  static const Held& h = *new Held;
  return h;
}

double floorSeconds(int64_t iterations) {
  const Held& h = held();
  auto start = Clock::now();
  for (int64_t i = 0; i < iterations; ++i) benchmark::DoNotOptimize(h.pass());
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_HeldDescriptorFloor(benchmark::State& state) {
  configure();
  const Held& h = held();
  for (auto _ : state) benchmark::DoNotOptimize(h.pass());
  state.counters["files"] = static_cast<double>(h.files.size());
  state.counters["mounts"] = static_cast<double>(h.mountPoints.size());
}
BENCHMARK(BM_HeldDescriptorFloor);

void BM_ReaderPass(benchmark::State& state) {
  configure();
  held();
  auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(readerPass());
  double own = std::chrono::duration<double>(Clock::now() - start).count();
  double floor = floorSeconds(state.iterations());
  state.counters["x_floor"] = floor > 0 ? own / floor : 0;
  state.counters["records"] = static_cast<double>(readerPass());
}
BENCHMARK(BM_ReaderPass);

}  // namespace
