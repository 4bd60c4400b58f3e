/*
 * Implements the HeartBeater gRPC service as a scriptable test peer bound to loopback. Every
 * handler goes through answer, which records the call through receive and then acts on the chosen
 * Answer. The chosen Answer is the next scripted one for the method, else the method's default,
 * else a default-constructed Echo. Impl::mu guards calls, scripts, defaults and stopping. Impl::cv
 * is notified on every call and on Stop, which wakes WaitForCalls and ends stalled handlers.
 */
#include "peers/heartbeat/heartbeat_peer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <condition_variable>
#include <mutex>

#include "tessal3/tessal3.grpc.pb.h"

namespace peers {

using Answer = HeartbeatPeer::Answer;
using Call = HeartbeatPeer::Call;

struct HeartbeatPeer::Impl final : tessal3::HeartBeater::Service {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<Call> calls;
  // std::less<> lets find take the const char* method name without building a std::string.
  std::map<std::string, std::deque<Answer>, std::less<>> scripts;
  std::map<std::string, Answer, std::less<>> defaults;

  // Records the call and picks its answer.
  template <class M>
  Answer receive(grpc::ServerContext* ctx, const char* method, const M& req) {
    // Default-constructed, so a method with neither script nor default answers Echo.
    Answer a;
    {
      std::lock_guard lock(mu);
      // The request is copied into the record, so Calls() stays readable after the call ends.
      calls.push_back(
          Call{method, std::make_shared<M>(req), ctx->peer(), std::chrono::steady_clock::now()});
      auto s = scripts.find(method);
      if (s != scripts.end() && !s->second.empty()) {
        a = s->second.front();
        s->second.pop_front();
      } else if (auto d = defaults.find(method); d != defaults.end()) {
        a = d->second;
      }
    }
    // Notified after unlocking. This is what wakes WaitForCalls.
    cv.notify_all();
    return a;
  }

  // The status of the call, filling `rsp` for a scripted or echoed answer.
  template <class Req, class Rsp, class EchoFn>
  grpc::Status answer(grpc::ServerContext* ctx, const char* method, const Req& req, Rsp* rsp,
                      EchoFn echo) {
    Answer a = receive(ctx, method, req);
    switch (a.kind) {
      case Answer::Kind::kFail:
        return grpc::Status(a.code, a.message);
      case Answer::Kind::kStall: {
        std::unique_lock lock(mu);
        while (!stopping && !ctx->IsCancelled()) cv.wait_for(lock, std::chrono::milliseconds(10));
        // Stop and caller cancellation both end here with CANCELLED.
        return grpc::Status(grpc::StatusCode::CANCELLED, "heartbeat peer stopped");
      }
      case Answer::Kind::kRespond:
        // A scripted response of another message type fails the cast, leaving rsp empty while the
        // status stays OK.
        if (const auto* r = dynamic_cast<const Rsp*>(a.response.get())) *rsp = *r;
        break;
      case Answer::Kind::kEcho:
        echo(req, rsp);
        break;
    }
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const tessal3::KernelLogConfRequest* req,
                             tessal3::KernelLogConfResponse* rsp) override {
    // The no-op echo leaves rsp empty, so an echoed answer carries only the request's session id
    // set below. The same fill applies after a scripted response without one.
    auto st = answer(ctx, kKernelLogConf, *req, rsp, [](auto&, auto*) {});
    if (rsp->sessionid().empty()) rsp->set_sessionid(req->sessionid());
    return st;
  }
  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const tessal3::HeartbeatAliveRequest* req,
                              tessal3::HeartbeatAliveResponse* rsp) override {
    // HeartbeatAlive gets no session-id fill; its echo copies ip, count and timestamp.
    return answer(ctx, kHeartbeatAlive, *req, rsp, [](const auto& q, auto* r) {
      r->set_ip(q.ip());
      r->set_count(q.count());
      r->set_timestamp(q.timestamp());
    });
  }
  grpc::Status MonitorItems(grpc::ServerContext* ctx, const tessal3::MonitorItemsRequest* req,
                            tessal3::MonitorItemsResponse* rsp) override {
    auto st = answer(ctx, kMonitorItems, *req, rsp, [](auto&, auto*) {});
    if (rsp->sessionid().empty()) rsp->set_sessionid(req->sessionid());
    return st;
  }
  grpc::Status ReportVersion(grpc::ServerContext* ctx, const tessal3::ReportVersionRequest* req,
                             tessal3::ReportVersionResponse* rsp) override {
    auto st = answer(ctx, kReportVersion, *req, rsp, [](auto&, auto*) {});
    if (rsp->sessionid().empty()) rsp->set_sessionid(req->sessionid());
    return st;
  }
};

HeartbeatPeer::HeartbeatPeer() : impl_(std::make_unique<Impl>()) {}

HeartbeatPeer::~HeartbeatPeer() { Stop(); }

std::unique_ptr<HeartbeatPeer> HeartbeatPeer::Start(int port) {
  std::unique_ptr<HeartbeatPeer> p(new HeartbeatPeer);
  grpc::ServerBuilder builder;
  // gRPC shares ports by default; a second peer on a taken port must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC writes the bound port into port_ during BuildAndStart. It stays 0 when binding fails.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &p->port_);
  builder.RegisterService(p->impl_.get());
  p->server_ = builder.BuildAndStart();
  // The discarded peer's destructor calls Stop, which shuts down a server that was built without a
  // port.
  if (!p->server_ || p->port_ == 0) return nullptr;
  return p;
}

std::string HeartbeatPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void HeartbeatPeer::Stop() {
  // server_ is reset at the end, so a second Stop or the destructor after Stop does nothing.
  if (!server_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // A deadline of now makes gRPC cancel in-flight calls at once instead of waiting for them.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
}

void HeartbeatPeer::Script(std::string_view method, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  // operator[] creates the queue on first use. New answers go behind any not yet used.
  auto& q = impl_->scripts[std::string(method)];
  for (auto& a : answers) q.push_back(std::move(a));
}

void HeartbeatPeer::SetDefault(std::string_view method, Answer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[std::string(method)] = std::move(answer);
}

std::vector<Call> HeartbeatPeer::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

size_t HeartbeatPeer::CallCount(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const Call& c : impl_->calls) n += c.method == method ? 1 : 0;
  return n;
}

bool HeartbeatPeer::WaitForCalls(std::string_view method, size_t n,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The predicate form returns its last result, so this is true exactly when n calls of the method
  // have been recorded since the last Clear.
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const Call& c : impl_->calls) k += c.method == method ? 1 : 0;
    return k >= n;
  });
}

void HeartbeatPeer::Clear() {
  std::lock_guard lock(impl_->mu);
  // Only the records are cleared; scripts and defaults keep their state.
  impl_->calls.clear();
}

}  // namespace peers
