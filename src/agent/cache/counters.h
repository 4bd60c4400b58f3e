// Statistics counters of the resend buffer and the retries.
//
// Only ever increased, by atomic addition; never reset. Read by the
// statistics snapshot and the agent's self metrics.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent::cache {

// Buffer-file lines that failed to decode during replay.
extern std::atomic<int64_t> UnmarshalFailedNum;

// Second and third attempts at a batch towards the transfer service and the
// gray transfer service, by the batcher and by the replay.
extern std::atomic<int64_t> TransferRetryNum;
extern std::atomic<int64_t> TransferGrayRetryNum;

}  // namespace agent::cache
