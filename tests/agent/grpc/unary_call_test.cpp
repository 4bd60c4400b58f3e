/*
 * Checks `CallUnary` against `RawPeer`, a loopback generic callback server that answers each
 * method path as its name says and records each call's path, metadata, time left and raw request
 * bytes. The first test maps replies (echo, no message, undecodable bytes, error status) to the
 * text `StatusError` makes of the result. The second sends the same calls through the generated
 * stubs and through `CallUnary` on one pooled channel and requires the peer to have seen identical
 * calls. A new peer is built per test and shut down when it goes out of scope.
 */
#include "agent/grpc/unary_call.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/grpc/channel.h"
#include "agent/grpc/request_encoding.h"
#include "agent/grpc/status.h"
#include "tessal3/tessal3.grpc.pb.h"
#include "tessal3/tessal3.pb.h"

namespace agent::rpc {
namespace {

// What a call brought to the server.
struct Seen {
  std::string method;
  // A multimap, since a metadata key may come more than once.
  std::multimap<std::string, std::string> metadata;
  // The deadline minus the time when the call reached the server.
  std::chrono::system_clock::duration deadlineLeft;
  // The request's raw bytes as they arrived, before any decoding.
  std::string request;
};

// A loopback server that answers each method with what its name says,
// bytes included that no service built from the protocol would send, and
// keeps what each call brought.
class RawPeer final : public grpc::CallbackGenericService {
 public:
  // Port 0 lets the system pick a free port, which `BuildAndStart` writes into `port_`; port reuse
  // is turned off so no other server shares it.
  RawPeer() {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  // The server keeps a pointer to this service, so it is shut down before the object goes away.
  ~RawPeer() override {
    if (server_) server_->Shutdown();
  }

  // False when the server could not be built or no port was bound.
  bool serving() const { return server_ != nullptr && port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }
  // Returns a copy under the lock, because reactors append from server threads while the test
  // reads.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  // One reactor per call; the bidirectional generic reactor serves a unary call by reading one
  // message and answering with at most one.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RawPeer* peer, grpc::GenericCallbackServerContext* ctx) : peer_(peer) {
      seen_.method = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata()) {
        seen_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      // Measured when the call arrives, so it is close to what the client set.
      seen_.deadlineLeft = ctx->deadline() - std::chrono::system_clock::now();
      method_ = seen_.method;
      StartRead(&request_);
    }

    // `ok` is false when no request message came; the call is recorded either way, then answered
    // by its method path.
    void OnReadDone(bool ok) override {
      if (ok) {
        std::vector<grpc::Slice> slices;
        if (request_.Dump(&slices).ok()) {
          for (const grpc::Slice& sl : slices) {
            seen_.request.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(peer_->mu_);
        peer_->seen_.push_back(seen_);
      }
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      } else if (method_ == "/raw/Echo") {
        // The reply is the request's own bytes, so a decoded reply equals the request.
        StartWriteAndFinish(&request_, grpc::WriteOptions(), grpc::Status::OK);
      } else if (method_ == "/raw/Truncated") {
        // Field 1 announces five bytes and two follow.
        grpc::Slice bytes(std::string{'\x0a', '\x05', 'a', 'b'});
        reply_ = grpc::ByteBuffer(&bytes, 1);
        StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      } else if (method_ == "/raw/NoMessage") {
        // Finishes with OK but writes no message.
        Finish(grpc::Status::OK);
      } else {
        // Every other path, "/raw/Fail" and the protocol paths of the second test included, fails
        // with RESOURCE_EXHAUSTED.
        Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "raw peer full"));
      }
    }
    void OnWriteDone(bool) override {}
    // Each reactor is created with `new` in `CreateReactor` and frees itself here once gRPC is
    // done with it.
    void OnDone() override { delete this; }

   private:
    RawPeer* peer_;
    Seen seen_;
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Atomic, because server threads add while the test reads.
    calls_.fetch_add(1);
    return new Reactor(this, ctx);
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> calls_{0};
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// The same fixed request every time, so stub and `CallUnary` calls send identical bytes.
tessal3::HeartbeatAliveRequest request() {
  tessal3::HeartbeatAliveRequest req;
  req.set_ip("10.1.2.3");
  req.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
  req.set_timestamp(1700000000);
  req.set_count(518400);
  return req;
}

// An empty expected error means success; both a missing reply and one that does not decode must
// give the same Unimplemented text.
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
    // 10 seconds: the second test checks that a peer sees between 9 and 11 seconds left.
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
  // One call reached the peer for each of the four cases.
  EXPECT_EQ(peer.calls(), 4);
}

// A peer sees a call made here as it saw the one the generated stubs
// made: the same path, metadata, request bytes and time left. The transfer
// case sends the batch encoding, as the transfer calls do.
TEST(CallUnary, SendsWhatTheGeneratedStubsSend) {
  RawPeer peer;
  ASSERT_TRUE(peer.serving());
  auto channel = DialPooled(peer.address());
  ASSERT_TRUE(channel.ok());
  // Fields are session id, ip and token, in the order used to fill `transfer` below.
  const RequestHead head{"5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90", "10.1.2.3", "t0k"};
  std::vector<tessal3::TransferRequest::MetricValue> values(2);
  values[0].set_metric("cpu.idle");
  values[0].set_value(97.5);
  values[0].set_timestamp(1700000000);
  values[1].set_metric("mem.used");
  values[1].set_tags("unit=byte");
  // The stub gets this message built by hand; `CallUnary` gets `EncodeRequest(head, values)`, and
  // the peer must see the same bytes from both.
  tessal3::TransferRequest transfer;
  transfer.set_sessionid(head.sessionId);
  transfer.set_ip(head.ip);
  transfer.set_token(head.token);
  for (const auto& v : values) *transfer.add_metricvalues() = v;

  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  struct Case {
    const char* method;
    Call byStub;
    Call byCallUnary;
  } cases[] = {
      {"/tessal3.HeartBeater/HeartbeatAlive",
       [&](grpc::ClientContext* ctx) {
         tessal3::HeartbeatAliveResponse rsp;
         return tessal3::HeartBeater::NewStub(*channel)->HeartbeatAlive(ctx, request(), &rsp);
       },
       [&](grpc::ClientContext* ctx) {
         tessal3::HeartbeatAliveResponse rsp;
         return CallUnary(*channel, "/tessal3.HeartBeater/HeartbeatAlive", ctx, request(), &rsp);
       }},
      {"/tessal3.Transfer/Update",
       [&](grpc::ClientContext* ctx) {
         tessal3::TransferResponse rsp;
         return tessal3::Transfer::NewStub(*channel)->Update(ctx, transfer, &rsp);
       },
       [&](grpc::ClientContext* ctx) {
         tessal3::TransferResponse rsp;
         return CallUnary(*channel, "/tessal3.Transfer/Update", ctx, EncodeRequest(head, values),
                          &rsp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = peer.seen().size();
    // The stub call runs first, so `seen[before]` is the stub's and `seen[before + 1]` is
    // `CallUnary`'s. The statuses are ignored: these paths get the peer's error answer, and only
    // what arrived is compared.
    for (const Call& call : {c.byStub, c.byCallUnary}) {
      grpc::ClientContext ctx;
      ctx.set_deadline(DeadlineAfter(10));
      call(&ctx);
    }
    std::vector<Seen> seen = peer.seen();
    ASSERT_EQ(seen.size(), before + 2);
    const Seen& byStub = seen[before];
    const Seen& byCall = seen[before + 1];
    EXPECT_EQ(byStub.method, c.method);
    EXPECT_EQ(byCall.method, byStub.method);
    // Non-empty checks keep the equality below from passing on two empty values.
    EXPECT_FALSE(byStub.metadata.empty());
    EXPECT_EQ(byCall.metadata, byStub.metadata);
    EXPECT_FALSE(byStub.request.empty());
    EXPECT_EQ(byCall.request, byStub.request);
    // The timeout goes out rounded up to gRPC's units, so a peer may see a
    // little more than was set.
    for (const Seen* s : {&byStub, &byCall}) {
      // A window around the 10 seconds set.
      EXPECT_GT(s->deadlineLeft, std::chrono::seconds(9));
      EXPECT_LT(s->deadlineLeft, std::chrono::seconds(11));
    }
  }
}

}  // namespace
}  // namespace agent::rpc
