#include "agent/http/ingest.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/third_part.h"
#include "agent/grpc/transfer.h"
#include "agent/grpc/upload_result.h"
#include "agent/http/upload_checks.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"

namespace agent::http {

namespace log = quillon::log;
using message::tessal3::JsonKind;
using message::tessal3::JsonMismatch;
using message::tessal3::JsonNulls;

namespace {

constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kJson[] = "application/json; charset=utf-8";

void text(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kText);
}

void json(Response& res, int status, const rpc::UploadResult& body) {
  res.status = status;
  res.set_content(body.ToJson(), kJson);
}

bool grayConfigured() {
  return config::Read([](const config::GlobalConfig& c) { return !c.Transfer.Gray.empty(); });
}

// A JSON string as the "Value" member of an element of the top-level list:
// the one mismatch after which the body is read as text values.
bool textualValue(const JsonMismatch& m) {
  return m.found == JsonKind::kString && m.element >= 0 && m.direct && m.field == "Value";
}

template <class Values>
bool metricAndEndpointGiven(const Values& values) {
  for (const auto& v : values) {
    if (v.metric().empty() || v.endpoint().empty()) return false;
  }
  return true;
}

void sendNumeric(const google::protobuf::RepeatedPtrField<rpc::MetricValue>& values,
                 Response& res) {
  if (common::Error err = rpc::Update(values, 0); !err.ok()) {
    text(res, 400, err.message());
    return;
  }
  if (grayConfigured()) {
    // The primary send has happened already; a gray failure is still answered.
    if (common::Error err = rpc::UpdateGary(values); !err.ok()) {
      text(res, 400, err.message());
      return;
    }
  }
  text(res, 200, "success");
}

void sendText(const std::vector<rpc::StringMetricValue>& values, Response& res) {
  if (common::Error err = rpc::StringUpdate(values); !err.ok()) {
    text(res, 400, err.message());
    return;
  }
  text(res, 200, "success");
}

// The batch of an upload, and that of an update's numeric values, live on
// an arena of their own: the values come from a few blocks, not from an
// allocation each, which the handlers of concurrent requests would take in
// turns from the heap's few shared arenas. The first block is about what a
// batch of typical values takes for a body of this size.
google::protobuf::ArenaOptions batchArena(size_t bodyBytes) {
  constexpr size_t kLeast = 4 << 10, kMost = 1 << 20;
  google::protobuf::ArenaOptions options;
  options.start_block_size = std::clamp(bodyBytes * 2, kLeast, kMost);
  options.max_block_size = kMost;
  return options;
}

// The numeric values of an update, read into the list of a batch on an
// arena of its own.
class UpdateBatch {
 public:
  explicit UpdateBatch(size_t bodyBytes) : arena_(batchArena(bodyBytes)) {}
  google::protobuf::RepeatedPtrField<rpc::MetricValue>& values() {
    return *batch_->mutable_metricvalues();
  }

 private:
  google::protobuf::Arena arena_;
  tessal3::TransferRequest* batch_ =
      google::protobuf::Arena::CreateMessage<tessal3::TransferRequest>(&arena_);
};

void update(const std::string& body, google::protobuf::RepeatedPtrField<rpc::MetricValue>& values,
            Response& res) {
  JsonMismatch mismatch;
  common::Error err =
      message::tessal3::FromJsonArray(body, &values, &mismatch, JsonNulls::kEmptyMessage);
  if (err.ok()) {
    if (!metricAndEndpointGiven(values)) {
      text(res, 400, "metric and endpoint is null");
      return;
    }
    sendNumeric(values, res);
    return;
  }
  if (!textualValue(mismatch)) {
    log::ERROR("[http][Update] value type is not int64 or string", body);
    text(res, 400, "value type is not float64 or string");
    return;
  }
  std::vector<rpc::StringMetricValue> strings;
  err = message::tessal3::FromJsonArray(body, &strings, nullptr, JsonNulls::kEmptyMessage);
  if (!err.ok()) {
    log::ERROR("[http][Update] value type is not unique", body);
    text(res, 400, "value type is not unique,valid is float64 or string");
    return;
  }
  if (!metricAndEndpointGiven(strings)) {
    text(res, 400, "metric and endpoint is null");
    return;
  }
  sendText(strings, res);
}

}  // namespace

void ApiUpdate(const Request& req, Response& res) {
  UpdateBatch batch(req.body.size());
  update(req.body, batch.values(), res);
}

void ApiUpload(const Request& req, Response& res) {
  // The server has read the whole body before the handler runs; a body that
  // could not be read never gets here.
  google::protobuf::Arena arena(batchArena(req.body.size()));
  tessal3::TransferRequest& batch =
      *google::protobuf::Arena::CreateMessage<tessal3::TransferRequest>(&arena);
  common::Error err =
      message::tessal3::FromJson(req.body, &batch, nullptr, JsonNulls::kEmptyMessage);
  if (!err.ok()) {
    rpc::UploadResult reply;
    reply.Set("Message", "Invalid data Format");
    reply.Set("RetCode", static_cast<int64_t>(rpc::InvalidDataFormat));
    ThirdPartFailedNum.fetch_add(1);
    // The reader's texts name kinds, places and offsets, never the body,
    // which holds the sender's token.
    log::ERRORF("[http][Upload] Invalid data Format: %v", err);
    json(res, 400, reply);
    return;
  }

  rpc::UploadResult reply;
  reply.Set("Total", static_cast<int64_t>(batch.metricvalues_size()));
  reply.Set("SessionId", batch.sessionid());
  if (auto refusal = CheckUploadBatch(batch, UploadCheckSet::kLocal); refusal.has_value()) {
    reply.Set("Message", refusal->message);
    reply.Set("RetCode", static_cast<int64_t>(refusal->retCode));
    ThirdPartFailedNum.fetch_add(1);
    json(res, 400, reply);
    return;
  }

  rpc::UploadOutcome primary = rpc::ThirdPartUpload(batch, 0);
  if (!primary.err.ok()) {
    ThirdPartFailedNum.fetch_add(1);
    json(res, 400, primary.result);
    return;
  }
  if (grayConfigured()) {
    // Sent with the Ip and SessionId that the primary relay filled in.
    rpc::UploadOutcome gray = rpc::ThirdPartGaryUpload(batch, 0);
    if (!gray.err.ok()) {
      ThirdPartGrayFailedNum.fetch_add(1);
      json(res, 400, gray.result);
      return;
    }
  }
  reply.Set("Message", "ok");
  reply.Set("RetCode", static_cast<int64_t>(rpc::OK));
  json(res, 200, reply);
}

}  // namespace agent::http
