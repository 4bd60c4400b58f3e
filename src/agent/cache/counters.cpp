/*
 * Defines the retry and decode-failure counters, each starting at zero.
 */
#include "agent/cache/counters.h"

namespace agent::cache {

std::atomic<int64_t> UnmarshalFailedNum{0};
std::atomic<int64_t> TransferRetryNum{0};
std::atomic<int64_t> TransferGrayRetryNum{0};

}  // namespace agent::cache
