// The agent's local HTTP interface: its route tables and its start.
//
// `ApiRoutes` is the local API's table (query, control and the route groups
// of the other HTTP packages); `PprofRoutes` the run-time profiling routes,
// which the relay's router carries as well. Both build fresh handler objects
// on every call; the handlers may run on any number of threads at once
// (every reply is built for its own request; the configuration record and
// the sample stores are read through their own locks).
//
// `StartHttp` runs as a task of its own (start-up step 17): with
// `http.enabled` false it returns at once and nothing ever listens;
// otherwise it serves `ip`:`http.listen_port` on a thread of its own and
// 127.0.0.1:`http.listen_port` in the calling thread, and ends the process
// with status 1 when either listener stops serving.
#pragma once

#include <string>
#include <vector>

#include "agent/http/server.h"

namespace agent::http {

// The local API's route table: its own routes, then the profiling routes.
std::vector<Route> ApiRoutes();

// The profiling routes under "/debug/pprof/".
std::vector<Route> PprofRoutes();

// The source revision of this build: 40 lower-case hexadecimal digits, all
// zeros when it was not built from a git checkout.
std::string CommitNo();

void StartHttp();

}  // namespace agent::http
