#include "agent/grpc/unary_call.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/slice.h>

#include <cstdint>

#include "agent/grpc/channel.h"

namespace agent::rpc {

namespace {

// As gRPC's blocking stubs word it, so that a reply without a usable
// message reads the same as before.
grpc::Status noMessage() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request");
}

grpc::ByteBuffer encode(const google::protobuf::MessageLite& m) {
  grpc::Slice slice(m.ByteSizeLong());
  m.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       grpc::ClientContext* ctx, const grpc::ByteBuffer& request,
                       google::protobuf::MessageLite* response) {
  if (grpc::Status expired = ExpiredDeadline(*ctx); !expired.ok()) return expired;
  // A queue of the call's own, as gRPC's blocking calls use: the one event
  // on it is the end of this call, so waiting on it is waiting for the
  // answer, and no other thread is involved.
  grpc::CompletionQueue cq;
  grpc::ByteBuffer reply;
  grpc::Status status;
  {
    grpc::GenericStub stub(channel);
    auto call = stub.PrepareUnaryCall(ctx, method, request, &cq);
    call->StartCall();
    call->Finish(&reply, &status, &reply);
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  if (!status.ok()) return status;
  if (!reply.Valid()) return noMessage();
  grpc::ProtoBufferReader reader(&reply);
  if (!reader.status().ok() || !response->ParseFromZeroCopyStream(&reader)) return noMessage();
  return status;
}

grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       grpc::ClientContext* ctx, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* response) {
  return CallUnary(channel, method, ctx, encode(request), response);
}

}  // namespace agent::rpc
