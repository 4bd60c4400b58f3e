// The reference of the delivery benchmarks: raw gRPC sends of one pre-built
// upload batch, timed the same way as the road under test.
#pragma once

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "tessal3/tessal3.grpc.pb.h"

namespace bench {

inline double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends `req` `n` times and returns the seconds it took; aborts on a failure.
inline double rawSends(tessal3::Transfer::Stub& stub, const tessal3::TransferRequest& req, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    tessal3::TransferResponse rsp;
    if (!stub.Update(&ctx, req, &rsp).ok()) std::abort();
  }
  return seconds(t0);
}

// Runs the road under test and the raw reference in alternating order, one
// iteration each per benchmark iteration, and reports both rates and their
// ratio ("<name>_values/s", "raw_values/s", "ratio"). With `rawDial`, a
// second reference that dials a connection per send is run alongside and
// reported as "raw_dial_values/s" and "ratio_dial".
inline void Paired(benchmark::State& state, const std::function<double()>& raw,
                   const std::function<double()>& road, int64_t perIteration,
                   const std::string& name, const std::function<double()>& rawDial = nullptr) {
  double rawSeconds = 0, roadSeconds = 0, dialSeconds = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (n++ % 2 == 0) {
      rawSeconds += raw();
      roadSeconds += road();
      if (rawDial) dialSeconds += rawDial();
    } else {
      if (rawDial) dialSeconds += rawDial();
      roadSeconds += road();
      rawSeconds += raw();
    }
  }
  state.counters["raw_values/s"] = static_cast<double>(n * perIteration) / rawSeconds;
  state.counters[name + "_values/s"] = static_cast<double>(n * perIteration) / roadSeconds;
  state.counters["ratio"] = rawSeconds / roadSeconds;
  if (rawDial) {
    state.counters["raw_dial_values/s"] = static_cast<double>(n * perIteration) / dialSeconds;
    state.counters["ratio_dial"] = dialSeconds / roadSeconds;
  }
}

}  // namespace bench
