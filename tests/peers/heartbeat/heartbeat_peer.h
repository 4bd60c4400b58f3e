// A heartbeat-service test peer: a gRPC server of the HeartBeater service of
// the monitoring protocol, on 127.0.0.1 only.
//
// It records every call it receives (method path, decoded request, the
// client's address as gRPC names it, and the steady-clock time of arrival)
// and answers each method as scripted: the answers given to Script are used
// one per call, in order; once they are used up every call gets the method's
// default answer (SetDefault), at first Answer::Echo():
//   - HeartbeatAlive echoes Ip, Count and TimeStamp;
//   - ReportVersion, MonitorItems and KernelLogConf answer an empty response
//     carrying the request's SessionId.
// A scripted response is sent as given, with the request's SessionId filled
// in when it has none. Methods the agent does not call answer UNIMPLEMENTED.
// Controls and readers may be called from any thread while calls run.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace grpc {
class Server;
}

namespace peers {

class HeartbeatPeer {
 public:
  static constexpr char kKernelLogConf[] = "/tessal3.HeartBeater/KernelLogConf";
  static constexpr char kHeartbeatAlive[] = "/tessal3.HeartBeater/HeartbeatAlive";
  static constexpr char kMonitorItems[] = "/tessal3.HeartBeater/MonitorItems";
  static constexpr char kReportVersion[] = "/tessal3.HeartBeater/ReportVersion";

  struct Answer {
    enum class Kind { kEcho, kRespond, kFail, kStall };
    Kind kind = Kind::kEcho;
    std::shared_ptr<const google::protobuf::Message> response;  // kRespond
    grpc::StatusCode code = grpc::StatusCode::OK;               // kFail
    std::string message;                                        // kFail

    static Answer Echo() { return {}; }
    template <class M>
    static Answer Respond(const M& rsp) {
      Answer a;
      a.kind = Kind::kRespond;
      a.response = std::make_shared<M>(rsp);
      return a;
    }
    static Answer Fail(grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE,
                       std::string message = "heartbeat peer unavailable") {
      Answer a;
      a.kind = Kind::kFail;
      a.code = code;
      a.message = std::move(message);
      return a;
    }
    // Waits until the caller gives up (deadline or cancel) or the peer stops.
    static Answer Stall() {
      Answer a;
      a.kind = Kind::kStall;
      return a;
    }
  };

  struct Call {
    std::string method;
    std::shared_ptr<const google::protobuf::Message> request;
    std::string peer;  // the client's address
    std::chrono::steady_clock::time_point at;
  };

  // Serves on 127.0.0.1:port (0: a free port). Null when the port cannot be
  // bound (a taken port is refused, not shared).
  static std::unique_ptr<HeartbeatPeer> Start(int port = 0);
  ~HeartbeatPeer();
  HeartbeatPeer(const HeartbeatPeer&) = delete;
  HeartbeatPeer& operator=(const HeartbeatPeer&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Closes the port and ends every call (stalled ones included). Idempotent;
  // the records stay readable.
  void Stop();

  // Appends answers for the next calls of `method`.
  void Script(std::string_view method, std::vector<Answer> answers);
  // The answer of `method` once its script is used up.
  void SetDefault(std::string_view method, Answer answer);

  std::vector<Call> Calls() const;
  size_t CallCount(std::string_view method) const;
  // Requests of one method, in arrival order, e.g.
  // Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive).
  template <class M>
  std::vector<M> Requests(std::string_view method) const;
  // Waits until `method` has been called at least n times; false on timeout.
  bool WaitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;
  // Forgets the records.
  void Clear();

  struct Impl;

 private:
  HeartbeatPeer();
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

template <class M>
std::vector<M> HeartbeatPeer::Requests(std::string_view method) const {
  std::vector<M> out;
  for (const Call& c : Calls()) {
    if (c.method != method) continue;
    if (const auto* m = dynamic_cast<const M*>(c.request.get())) out.push_back(*m);
  }
  return out;
}

}  // namespace peers
