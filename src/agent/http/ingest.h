// The ingest routes of the local API: local programs push values to the back
// end through the agent.
//
//   POST "/api/update" (ApiUpdate): a JSON array of metric values, all
//     numeric or all textual, sent once through Update (and UpdateGary when
//     a gray service is configured) or StringUpdate; plain-text replies.
//   POST "/api/upload" (ApiUpload): one whole upload batch with the sender's
//     own token, checked value by value and relayed through ThirdPartUpload
//     (then ThirdPartGaryUpload); JSON replies with a result code.
//
// Neither route queues, buffers or retries: each send is one attempt and a
// failure is answered to the sender. The values go out as received (no
// endpoint, time stamp, type or frequency filled in). A JSON null element of
// the posted list is read as a value with every field empty and so refused
// by the checks.
//
// The handlers may run in many threads at once; each request builds its own
// values, batch and reply. The counters are process-wide and change only by
// atomic addition.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/http/message.h"

namespace agent::http {

// Uploads refused by a check of "/api/upload" or whose relay failed (the
// bare-metal relay's "/upload" adds to it too).
inline std::atomic<int64_t> ThirdPartFailedNum{0};
// Uploads whose gray relay failed.
inline std::atomic<int64_t> ThirdPartGrayFailedNum{0};

void ApiUpdate(const Request& req, Response& res);
void ApiUpload(const Request& req, Response& res);

}  // namespace agent::http
