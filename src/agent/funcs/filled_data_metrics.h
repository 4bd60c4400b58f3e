// The resend-buffer volume collector.
//
// `FilledDataMetrics` reports how many whole MiB of apparent size the resend
// buffer directory (`resend.datadir`) holds, as du counts the directory's
// own total; 0 when the directory does not exist (no command is run then) or
// the size cannot be read (logged at ERROR). It sets the buffer-volume gauge
// family and always returns one value. Stateless; runs in its collector task.
#pragma once

#include <optional>

#include "agent/funcs/metric_value.h"

namespace agent::funcs {

std::optional<MetricList> FilledDataMetrics();

}  // namespace agent::funcs
