/*
 * Test back end for the Transfer and HeartBeater gRPC services. Both service classes send every
 * handler through one shared State: its receive method records the call, runs the observer and
 * applies the current mode, and only then does the handler fill its response. State's mutex guards
 * every field. Its condition variable wakes stalled calls on SetMode and Stop, and wakes
 * WaitForCalls on each arrival. Start builds the server around the services owned by Impl, and
 * Stop marks the State as stopping before it shuts the server down.
 */
#include "peers/backend/backend_peer.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <optional>

#include "tessal3/tessal3.grpc.pb.h"

namespace peers {

namespace {

using Call = BackendPeer::Call;
using Mode = BackendPeer::Mode;

// Shared by every handler thread and every control method; each field is read and written only
// under mu.
struct State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::kAnswer;
  bool stopping = false;
  bool recording = true;
  // kAllInvalid makes Invalid equal the batch size; any other value is sent as it is, not clamped
  // to the number of values.
  int64_t invalid = 0;
  int64_t latency = 0;
  // Number of calls currently inside the kStall wait loop, reported by Stalled().
  int stalled = 0;
  // Grows even with recording off; only Clear resets it.
  size_t count = 0;
  std::vector<Call> calls;
  tessal3::MonitorItemsResponse monitorItems;
  tessal3::KernelLogConfResponse kernelLogConf;
  std::function<void(const Call&)> observer;

  // Records the request and waits out a stall; a status when the call is not
  // to be answered normally.
  template <class M>
  std::optional<grpc::Status> receive(grpc::ServerContext* ctx, const char* method, const M& req) {
    // The request is copied into a shared_ptr, so the record stays valid after gRPC frees its own
    // request once the handler returns.
    Call call{method, std::make_shared<M>(req), ctx->peer()};
    std::function<void(const Call&)> obs;
    {
      std::lock_guard lock(mu);
      ++count;
      if (recording) calls.push_back(call);
      // The observer is copied and run after mu is released; an observer that calls CallCount or
      // Calls would otherwise deadlock on the non-recursive mutex.
      obs = observer;
    }
    cv.notify_all();
    if (obs) obs(call);
    // The mode is read under a fresh lock after the observer has run, so a SetMode made by the
    // observer already applies to this call.
    std::unique_lock lock(mu);
    if (mode == Mode::kStall) {
      ++stalled;
      // Polls every 10 ms because cancellation by the caller never notifies cv; SetMode and Stop
      // do notify, which ends the wait sooner.
      while (mode == Mode::kStall && !stopping && !ctx->IsCancelled()) {
        cv.wait_for(lock, std::chrono::milliseconds(10));
      }
      --stalled;
      // A stall ended by a mode change falls through: a switch to kUnavailable fails the call
      // below, and a switch to kAnswer lets the handler answer.
      if (stopping || ctx->IsCancelled()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "backend peer stopped");
      }
    }
    if (mode == Mode::kUnavailable) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "backend peer unavailable");
    }
    return std::nullopt;
  }

  // Serves both Update and StringUpdate, whose requests share metricvalues and sessionid; e.g. 3
  // values with invalid -1 give Total 3, Invalid 3, while invalid 5 gives Invalid 5.
  template <class Req, class Rsp>
  void transferAnswer(const Req& req, Rsp* rsp) {
    std::lock_guard lock(mu);
    rsp->set_total(req.metricvalues_size());
    rsp->set_invalid(invalid == BackendPeer::kAllInvalid ? req.metricvalues_size() : invalid);
    rsp->set_latency(latency);
    rsp->set_message("ok");
    rsp->set_sessionid(req.sessionid());
  }
};

class TransferService final : public tessal3::Transfer::Service {
 public:
  explicit TransferService(State* s) : s_(s) {}
  grpc::Status Update(grpc::ServerContext* ctx, const tessal3::TransferRequest* req,
                      tessal3::TransferResponse* rsp) override {
    // This method string is what Requests, Updates and StringUpdates match against.
    if (auto st = s_->receive(ctx, "/tessal3.Transfer/Update", *req)) return *st;
    s_->transferAnswer(*req, rsp);
    return grpc::Status::OK;
  }
  grpc::Status StringUpdate(grpc::ServerContext* ctx, const tessal3::TransferStringRequest* req,
                            tessal3::TransferStringResponse* rsp) override {
    if (auto st = s_->receive(ctx, "/tessal3.Transfer/StringUpdate", *req)) return *st;
    s_->transferAnswer(*req, rsp);
    return grpc::Status::OK;
  }

 private:
  State* s_;
};

class HeartBeaterService final : public tessal3::HeartBeater::Service {
 public:
  explicit HeartBeaterService(State* s) : s_(s) {}
  grpc::Status KernelLogConf(grpc::ServerContext* ctx, const tessal3::KernelLogConfRequest* req,
                             tessal3::KernelLogConfResponse* rsp) override {
    if (auto st = s_->receive(ctx, "/tessal3.HeartBeater/KernelLogConf", *req)) return *st;
    // The lock keeps a concurrent setter from changing the configured response mid-copy; SessionId
    // is then overwritten with the request's.
    std::lock_guard lock(s_->mu);
    *rsp = s_->kernelLogConf;
    rsp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status HeartbeatAlive(grpc::ServerContext* ctx, const tessal3::HeartbeatAliveRequest* req,
                              tessal3::HeartbeatAliveResponse* rsp) override {
    if (auto st = s_->receive(ctx, "/tessal3.HeartBeater/HeartbeatAlive", *req)) return *st;
    // The answer comes only from the request, so no lock is taken.
    rsp->set_ip(req->ip());
    rsp->set_count(req->count());
    rsp->set_timestamp(req->timestamp());
    return grpc::Status::OK;
  }
  grpc::Status MonitorItems(grpc::ServerContext* ctx, const tessal3::MonitorItemsRequest* req,
                            tessal3::MonitorItemsResponse* rsp) override {
    if (auto st = s_->receive(ctx, "/tessal3.HeartBeater/MonitorItems", *req)) return *st;
    std::lock_guard lock(s_->mu);
    *rsp = s_->monitorItems;
    rsp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
  grpc::Status ReportVersion(grpc::ServerContext* ctx, const tessal3::ReportVersionRequest* req,
                             tessal3::ReportVersionResponse* rsp) override {
    if (auto st = s_->receive(ctx, "/tessal3.HeartBeater/ReportVersion", *req)) return *st;
    rsp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  State* s_;
};

}  // namespace

// state is declared first, so it is built before and destroyed after the services that keep its
// address.
struct BackendPeer::Impl {
  State state;
  TransferService transfer{&state};
  HeartBeaterService heartbeater{&state};
};

BackendPeer::BackendPeer() : impl_(std::make_unique<Impl>()) {}

// Stop shuts the server down and waits for handlers, so none is still using State when Impl is
// destroyed.
BackendPeer::~BackendPeer() { Stop(); }

std::unique_ptr<BackendPeer> BackendPeer::Start(int port) {
  // Plain new is used because the constructor is private and make_unique cannot reach it.
  std::unique_ptr<BackendPeer> p(new BackendPeer);
  grpc::ServerBuilder builder;
  // gRPC shares ports by default; a second peer on a taken port must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Port 0 asks for a free port; BuildAndStart writes the bound port into port_.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &p->port_);
  builder.RegisterService(&p->impl_->transfer);
  builder.RegisterService(&p->impl_->heartbeater);
  p->server_ = builder.BuildAndStart();
  // port_ stays 0 when binding fails, for instance on a taken port with reuse disabled; p is
  // destroyed and the caller gets null.
  if (!p->server_ || p->port_ == 0) return nullptr;
  return p;
}

std::string BackendPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void BackendPeer::Stop() {
  if (!server_) return;
  {
    std::lock_guard lock(impl_->state.mu);
    // stopping is set and notified before Shutdown so stalled handlers leave their wait loop and
    // Wait can return.
    impl_->state.stopping = true;
  }
  impl_->state.cv.notify_all();
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  // With server_ reset, a later Stop returns at once, which is what makes Stop idempotent; the
  // records in state are kept.
  server_.reset();
}

void BackendPeer::SetMode(Mode m) {
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.mode = m;
  }
  // Stalled calls wake up and check the new mode.
  impl_->state.cv.notify_all();
}

void BackendPeer::SetInvalid(int64_t n) {
  // No notify is needed: invalid is read only when an answer is built.
  std::lock_guard lock(impl_->state.mu);
  impl_->state.invalid = n;
}

void BackendPeer::SetLatency(int64_t latency) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.latency = latency;
}

void BackendPeer::SetMonitorItemsResponse(const tessal3::MonitorItemsResponse& rsp) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.monitorItems = rsp;
}

void BackendPeer::SetKernelLogConfResponse(const tessal3::KernelLogConfResponse& rsp) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.kernelLogConf = rsp;
}

void BackendPeer::SetRecording(bool on) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.recording = on;
}

void BackendPeer::SetObserver(std::function<void(const Call&)> observer) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.observer = std::move(observer);
}

size_t BackendPeer::CallCount() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.count;
}

int BackendPeer::Stalled() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.stalled;
}

std::vector<Call> BackendPeer::Calls() const {
  std::lock_guard lock(impl_->state.mu);
  // Returns a copy made under the lock, so the caller can iterate while calls keep arriving.
  return impl_->state.calls;
}

std::vector<tessal3::TransferRequest> BackendPeer::Updates() const {
  return Requests<tessal3::TransferRequest>("/tessal3.Transfer/Update");
}

std::vector<tessal3::TransferStringRequest> BackendPeer::StringUpdates() const {
  return Requests<tessal3::TransferStringRequest>("/tessal3.Transfer/StringUpdate");
}

bool BackendPeer::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->state.mu);
  // The predicate covers calls that arrived before the wait and spurious wakeups; n of 0 returns
  // true at once.
  return impl_->state.cv.wait_for(lock, timeout, [&] { return impl_->state.count >= n; });
}

void BackendPeer::Clear() {
  std::lock_guard lock(impl_->state.mu);
  // count is reset too, so WaitForCalls after Clear counts only new calls.
  impl_->state.calls.clear();
  impl_->state.count = 0;
}

}  // namespace peers
