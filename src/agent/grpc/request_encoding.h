// The wire form of an upload batch, written straight from the caller's list
// (a std::vector, or the repeated field of a request being built).
//
// A batch of 1000 values would otherwise be copied value by value into a
// request message only to be serialised once; writing the encoding from the
// list itself spares those copies. The bytes are exactly those of the
// equivalent TransferRequest or TransferStringRequest (fields in number
// order, empty texts left out). The values are only read, so one list may
// be encoded by several threads at once.
#pragma once

#include <grpcpp/support/byte_buffer.h>

#include <string>
#include <vector>

#include "tessal3/tessal3.pb.h"

namespace agent::rpc {

// Fields of the request around its values.
struct RequestHead {
  std::string sessionId;
  std::string ip;
  std::string token;
};

grpc::ByteBuffer EncodeRequest(const RequestHead& head,
                               const std::vector<tessal3::TransferRequest::MetricValue>& values);
grpc::ByteBuffer EncodeRequest(
    const RequestHead& head,
    const google::protobuf::RepeatedPtrField<tessal3::TransferRequest::MetricValue>& values);
grpc::ByteBuffer EncodeRequest(
    const RequestHead& head,
    const std::vector<tessal3::TransferStringRequest::MetricValue>& values);

}  // namespace agent::rpc
