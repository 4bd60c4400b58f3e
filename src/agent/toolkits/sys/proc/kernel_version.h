// The kernel release and the column count of /proc/diskstats.
//
// The kernel added columns to /proc/diskstats twice: 14 fields per row up to
// release 4.17, 18 from 4.18 (discard counters) and 20 from 5.5 (flush
// counters). `CheckKernelRelease` tells whether a row of `size` fields fits
// the running kernel, whose release SetCGroupSwitch stored at start-up
// (agent/toolkits/sys/proc/release.h). Every refusal is logged at ERROR, once per row.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/base/error.h"

namespace agent::sys {

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;

  // True when a diskstats row of `size` fields fits this release.
  bool Compare(int64_t size) const;
};

// Major and minor of a release such as "3.10.0-1160.el7.x86_64" (3 and 10).
common::Result<KernelVersion> GeneKernelVersion(const std::string& v);

bool CheckKernelRelease(int64_t size);

}  // namespace agent::sys
