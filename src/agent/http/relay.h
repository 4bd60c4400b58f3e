// The bare-metal relay: a second listener, on the private address
// 192.168.101.1 at `http.listen_port`, through which small bare-metal hosts
// that reach the back end only through the agent upload values, report
// liveness and fetch their watched processes, ports and kernel-log keyword
// rules. The agent makes the back-end calls under identities derived from
// its own `ip`, read afresh at each request (so they follow a reload), and
// answers in JSON with a result code:
//
//   GET  "/host"       the configured `ip` as a JSON string
//   POST "/upload"     one upload batch, sent with `Ip` = `ip`-minihost
//                      through ThirdPartUpload (never the gray relay)
//   POST "/heartbeat"  MineHeartbeatAlive(Count, `ip`-mini); no part of the
//                      service's answer is passed on
//   POST "/process"    MinePlugins(`ip`-mini): only its ports and processes
//   POST "/klog"       MineKernelLogKeywords("minihost"): the whole answer
//
// Every failure is one 400 reply and one ERROR line; nothing is retried or
// buffered. The relay's router has the local API's layers (method,
// redirect, body limit, recovery) and profiling routes, and no request log.
//
// Handlers run in parallel, one per connection; each request has its own
// batch and reply. `ThirdPartFailedNum` grows by atomic addition.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/grpc/third_part.h"
#include "agent/http/server.h"
#include "common/base/error.h"
#include "tessal3/tessal3.pb.h"

namespace agent::http {

inline constexpr char kBareMetalHost[] = "192.168.101.1";
// A kept-alive relay connection without a request for this long is closed.
inline constexpr std::chrono::seconds kBareMetalIdleLimit{600};

// Serves the relay listener; returns only when serving ends, with its error
// ("http server is unavailable" at once when `http.enabled` is false). A
// failure is logged here; the agent goes on without the relay.
common::Error startHttp4BareMetal();

// Puts the relay's router (profiling routes, then the relay routes) on
// `srv`. Called before `srv` listens.
void router4BareMetal(Listener& srv);

// The handlers of the POST routes, as the router runs them once the body is
// read.
void Upload4MiniHost(const Request& req, Response& res);
void Heartbeat4MiniHost(const Request& req, Response& res);
void ProcessCollectTask4MiniHost(const Request& req, Response& res);
void KLogConfMiniHost(const Request& req, Response& res);

// The back-end calls the relay routes make: rpc::ThirdPartUpload,
// rpc::MineHeartbeatAlive, rpc::MinePlugins and rpc::MineKernelLogKeywords
// unless a test replaced them. Replacing is for tests that have no back end
// (the fuzz targets) and must happen before any request is served; the
// routes read the calls without a lock. Returns the calls replaced.
struct RelayCalls {
  std::function<rpc::UploadOutcome(tessal3::TransferRequest&, int)> upload;
  std::function<common::Result<tessal3::HeartbeatAliveResponse>(int64_t, const std::string&)>
      heartbeatAlive;
  std::function<common::Result<tessal3::MonitorItemsResponse>(const std::string&)> plugins;
  std::function<common::Result<tessal3::KernelLogConfResponse>(const std::string&)>
      kernelLogKeywords;
};
RelayCalls SetRelayCallsForTest(RelayCalls calls);

}  // namespace agent::http
