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

#include <httplib.h>

#include <chrono>

#include "common/base/error.h"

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
void router4BareMetal(httplib::Server& srv);

}  // namespace agent::http
