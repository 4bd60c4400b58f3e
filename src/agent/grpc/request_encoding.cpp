/*
 * Serialises an upload request straight into one gRPC slice in two passes. The first pass sums the
 * exact encoded size of every field and allocates a slice of that size. The second pass writes
 * each field in number order with protobuf's array writers. The three public overloads differ only
 * in the container and value type, and all of them share the encode template.
 */
#include "agent/grpc/request_encoding.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/slice.h>

#include <cstdint>

namespace agent::rpc {

namespace {

using google::protobuf::io::CodedOutputStream;

// Tags of the length-delimited fields 1 to 4 (SessionId, Ip, MetricValues, Token).
constexpr uint8_t kSessionId = 1 << 3 | 2, kIp = 2 << 3 | 2, kValue = 3 << 3 | 2,
                  kToken = 4 << 3 | 2;

// Size of one length-delimited field: one tag byte, the varint length and the payload; e.g. a
// 300-byte text takes 1 + 2 + 300 = 303 bytes.
size_t fieldSize(size_t len) { return 1 + CodedOutputStream::VarintSize64(len) + len; }

uint8_t* writeField(uint8_t tag, const std::string& s, uint8_t* p) {
  // Empty texts are skipped here just as they are skipped in the size sum, so the two passes stay
  // consistent.
  if (s.empty()) return p;
  *p++ = tag;
  p = CodedOutputStream::WriteVarint64ToArray(s.size(), p);
  return CodedOutputStream::WriteRawToArray(s.data(), static_cast<int>(s.size()), p);
}

template <class Values>
grpc::ByteBuffer encode(const RequestHead& head, const Values& values) {
  size_t total = 0;
  for (const std::string* s : {&head.sessionId, &head.ip, &head.token}) {
    if (!s->empty()) total += fieldSize(s->size());
  }
  // ByteSizeLong also caches each value's size for the write below.
  for (const auto& v : values) total += fieldSize(v.ByteSizeLong());
  grpc::Slice slice(total);
  // The slice was just allocated by this call and is referenced nowhere else, so writing through
  // its begin pointer fills it in place.
  uint8_t* p = const_cast<uint8_t*>(slice.begin());
  p = writeField(kSessionId, head.sessionId, p);
  p = writeField(kIp, head.ip, p);
  for (const auto& v : values) {
    *p++ = kValue;
    // GetCachedSize returns what ByteSizeLong stored during the sizing pass; if the values changed
    // between the passes, the bytes written would no longer match the slice size.
    p = CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(v.GetCachedSize()), p);
    p = v.SerializeWithCachedSizesToArray(p);
  }
  // Token is field 4 and goes last to keep number order; the returned pointer is not needed
  // because the slice is now exactly full.
  writeField(kToken, head.token, p);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

grpc::ByteBuffer EncodeRequest(const RequestHead& head,
                               const std::vector<tessal3::TransferRequest::MetricValue>& values) {
  return encode(head, values);
}

grpc::ByteBuffer EncodeRequest(
    const RequestHead& head,
    const google::protobuf::RepeatedPtrField<tessal3::TransferRequest::MetricValue>& values) {
  return encode(head, values);
}

grpc::ByteBuffer EncodeRequest(
    const RequestHead& head,
    const std::vector<tessal3::TransferStringRequest::MetricValue>& values) {
  return encode(head, values);
}

}  // namespace agent::rpc
