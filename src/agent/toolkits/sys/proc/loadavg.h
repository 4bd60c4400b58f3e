// The load averages of the host's /proc/loadavg. Stateless and thread-safe.
#pragma once

#include "common/base/error.h"

namespace agent::sys {

struct Loadavg {
  double Avg1min = 0;
  double Avg5min = 0;
  double Avg15min = 0;
};

// An error when the file cannot be read, has fewer than three fields, or one
// of the first three is no number.
common::Result<Loadavg> LoadAvg();

}  // namespace agent::sys
