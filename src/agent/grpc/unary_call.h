// The one way the agent calls a method of the back end.
//
// Every call of the agent (transfer, gray, string, relayed and heartbeat
// sends) is a unary call made here, on gRPC's public generic API with the
// request already in its wire form: the transfer calls write a batch's
// encoding straight from the caller's list (request_encoding.h), the others
// pass their request message. The call blocks the calling thread until the
// answer comes or the context's deadline passes. It adds nothing to the
// context: no metadata, no call option. The agent's contexts are fail-fast
// (never wait-for-ready), so a call on a connection in transient failure
// fails at once.
//
// A context whose deadline has already passed fails at once with
// DEADLINE_EXCEEDED and sends nothing. An OK answer without a message, or
// with one that does not decode into the response type, fails with
// UNIMPLEMENTED "No message returned for unary request". After a failure
// the response holds nothing to be used.
//
// Thread-safety: any number of calls may run at the same time, on one
// channel or several; each needs a context of its own, used for one call.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

namespace agent::rpc {

// The transfer service's Update, which the transfer calls and the relayed
// uploads both make.
inline const std::string kTransferUpdateMethod = "/tessal3.Transfer/Update";

// `method` is the path, kTransferUpdateMethod and the like.
grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       grpc::ClientContext* ctx, const grpc::ByteBuffer& request,
                       google::protobuf::MessageLite* response);

// The same with a request message, encoded in its binary form.
grpc::Status CallUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                       grpc::ClientContext* ctx, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* response);

}  // namespace agent::rpc
