// Relayed uploads: whole upload batches that local programs ("/api/upload")
// and bare-metal hosts ("/upload") made themselves, passed on in one call of
// Transfer/Update.
//
// Unlike the agent's own sends they keep the sender's `Token` and, where
// given, its `Ip` and `SessionId`, and refuse a batch without a token. Each
// call dials a connection of its own (following the HTTPS proxy setting, as
// single sends do), makes one attempt and closes the connection; nothing is
// retried or buffered. Once the connection is open the call fills in the
// batch itself: an empty `Ip` becomes the configured `ip`, an empty
// `SessionId` a fresh request identifier, so a caller that relays one batch
// to both services (primary first) sends the gray copy with the primary's
// values.
//
// Besides the error every call returns its upload result, which the routes
// answer to the sender when the relay fails:
//   - ThirdPartUpload: "Total", "Valid", "SessionId" (as received, before any
//     default), then "Message"/"RetCode" on a failure, "Invalid" and
//     "Message" when the service refused values ("RetCode" only when it
//     refused all of them);
//   - ThirdPartGaryUpload: "Total", "Invalid", "SessionID", never "RetCode".
//
// Both may be called from many threads at once; the batch belongs to the
// calling request alone. The counters are process-wide and read without a
// lock: sums by atomic addition, the last invalid count and latency stored
// atomically, the maxima raised by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/grpc/upload_result.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

// Values of the batches that the transfer service answered (refused ones
// included).
inline std::atomic<int64_t> ThirdPartSuccessNum{0};
// The service's last `Invalid` of 1 or more (a later 0 leaves it).
inline std::atomic<int64_t> ThirdPartInvalidPoints{0};
// `Latency` of the last answer, and the largest one.
inline std::atomic<int64_t> ThirdPartCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartMaxLatency{0};
// The same for the gray transfer service.
inline std::atomic<int64_t> ThirdPartGraySuccessNum{0};
inline std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
inline std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
inline std::atomic<int64_t> ThirdPartGrayMaxLatency{0};

struct [[nodiscard]] UploadOutcome {
  common::Error err;
  UploadResult result;
};

// To `transfer.addr`, else an instance of "transferns". `retry` only decides
// whether the request is logged (when 0).
UploadOutcome ThirdPartUpload(tessal3::TransferRequest& req, int retry);

// To an instance of "transfergray" (`transfer.addr` is not consulted).
UploadOutcome ThirdPartGaryUpload(tessal3::TransferRequest& req, int retry);

}  // namespace agent::rpc
