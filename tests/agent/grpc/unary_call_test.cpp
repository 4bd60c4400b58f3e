#include "agent/grpc/unary_call.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "agent/grpc/channel.h"
#include "agent/grpc/status.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {
namespace {

// A loopback server that answers each method with what its name says,
// bytes included that no service built from the protocol would send.
class RawPeer final : public grpc::CallbackGenericService {
 public:
  RawPeer() {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~RawPeer() override {
    if (server_) server_->Shutdown();
  }

  bool serving() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(std::string method) : method_(std::move(method)) { StartRead(&request_); }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      } else if (method_ == "/raw/Echo") {
        StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
      } else if (method_ == "/raw/Truncated") {
        // Field 1 announces five bytes and two follow.
        grpc::Slice bytes(std::string{'\x0a', '\x05', 'a', 'b'});
        reply_ = grpc::ByteBuffer(&bytes, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      } else if (method_ == "/raw/NoMessage") {
        Finish(grpc::Status::OK);
      } else {
        Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "raw peer full"));
      }
    }
    void OnWriteDone(bool) override {}
    void OnDone() override { delete this; }

   private:
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    calls_.fetch_add(1);
    return new Reactor(ctx->method());
  }

  std::atomic<int> calls_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

tessal3::HeartbeatAliveRequest request() {
  tessal3::HeartbeatAliveRequest req;
  req.set_ip("10.1.2.3");
  req.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
  req.set_timestamp(1700000000);
  req.set_count(518400);
  return req;
}

TEST(CallUnary, AnswersAreDecodedOrFailAsTheBlockingStubsFailed) {
  RawPeer peer;
  ASSERT_TRUE(peer.serving());
  auto channel = DialPooled(peer.address());
  ASSERT_TRUE(channel.ok());
  struct Case {
    const char* method;
    std::string error;  // "" for success
  } cases[] = {
      {"/raw/Echo", ""},
      {"/raw/NoMessage",
       "rpc error: code = Unimplemented desc = No message returned for unary request"},
      {"/raw/Truncated",
       "rpc error: code = Unimplemented desc = No message returned for unary request"},
      {"/raw/Fail", "rpc error: code = ResourceExhausted desc = raw peer full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    grpc::ClientContext ctx;
    ctx.set_deadline(DeadlineAfter(10));
    // The echo gives back the bytes sent, so its decoding is the request's
    // own binary form read back.
    tessal3::HeartbeatAliveRequest rsp;
    grpc::Status st = CallUnary(*channel, c.method, &ctx, request(), &rsp);
    EXPECT_EQ(StatusError(st).message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(rsp.SerializeAsString(), request().SerializeAsString());
    }
  }
  EXPECT_EQ(peer.calls(), 4);
}

}  // namespace
}  // namespace agent::rpc
