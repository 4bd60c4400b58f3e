// A back-end test peer: a gRPC server of the Transfer and HeartBeater
// services of the monitoring protocol, on 127.0.0.1 only.
//
// It records every request it receives (method, decoded request, the
// client's address as gRPC names it, "ipv4:127.0.0.1:<port>", so distinct
// ports mean distinct TCP connections) and answers as told:
//   - kAnswer: Transfer answers Total = number of values, Invalid as set by
//     SetInvalid, Latency as set by SetLatency, Message "ok" and the request's
//     SessionId; HeartbeatAlive echoes Ip, Count and TimeStamp; ReportVersion
//     echoes SessionId; MonitorItems and KernelLogConf give the responses set
//     by the setters (with the request's SessionId);
//   - kUnavailable: every call fails with UNAVAILABLE "backend peer unavailable";
//   - kStall: every call waits until the mode changes, the caller gives up
//     (deadline or cancel) or the peer stops.
// Controls and readers may be called from any thread while calls run.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessal3/tessal3.pb.h"

namespace grpc {
class Server;
}

namespace peers {

class BackendPeer {
 public:
  enum class Mode { kAnswer, kUnavailable, kStall };
  // SetInvalid value that answers every value of a batch as invalid.
  static constexpr int64_t kAllInvalid = -1;

  struct Call {
    std::string method;  // "/tessal3.Transfer/Update", "/tessal3.HeartBeater/HeartbeatAlive", ...
    std::shared_ptr<const google::protobuf::Message> request;
    std::string peer;  // the client's address
  };

  // Serves on 127.0.0.1:port (0: a free port). Null when the port cannot be
  // bound (a taken port is refused, not shared).
  static std::unique_ptr<BackendPeer> Start(int port = 0);
  ~BackendPeer();
  BackendPeer(const BackendPeer&) = delete;
  BackendPeer& operator=(const BackendPeer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Closes the port and ends every call (stalled ones included). Idempotent;
  // the records stay readable.
  void Stop();

  void SetMode(Mode m);
  void SetInvalid(int64_t n);
  void SetLatency(int64_t latency);
  void SetMonitorItemsResponse(const tessal3::MonitorItemsResponse& rsp);
  void SetKernelLogConfResponse(const tessal3::KernelLogConfResponse& rsp);
  // With false only CallCount grows (for benchmarks).
  void SetRecording(bool on);
  // Called in the serving thread with every request as it arrives.
  void SetObserver(std::function<void(const Call&)> observer);

  size_t CallCount() const;
  // Calls that are waiting in kStall now.
  int Stalled() const;
  std::vector<Call> Calls() const;
  // Requests of one method, in arrival order, e.g.
  // Requests<tessal3::HeartbeatAliveRequest>("/tessal3.HeartBeater/HeartbeatAlive").
  template <class M>
  std::vector<M> Requests(std::string_view method) const;
  std::vector<tessal3::TransferRequest> Updates() const;
  std::vector<tessal3::TransferStringRequest> StringUpdates() const;
  // Waits until CallCount() >= n; false on timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the records (CallCount included).
  void Clear();

 private:
  struct Impl;
  BackendPeer();
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

template <class M>
std::vector<M> BackendPeer::Requests(std::string_view method) const {
  std::vector<M> out;
  for (const Call& c : Calls()) {
    if (c.method != method) continue;
    if (const auto* m = dynamic_cast<const M*>(c.request.get())) out.push_back(*m);
  }
  return out;
}

}  // namespace peers
