// Delivery of 1000-value batches: values/s through Update to a loopback
// transfer peer, against a raw gRPC send of the same pre-built requests on
// one channel of its own to the same peer, interleaved in the same run.
// "ratio" is update values/s over raw values/s (goal: at least 0.9).
//
// Update is measured three ways: at the INFO log level with retry 0 (the
// request body is rendered and logged, as for every first attempt), at INFO
// with retry 1 (only the response line), and at WARN (nothing logged).
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/transfer.h"
#include "common/base/heap.h"
#include "peers/backend/backend_peer.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace {

// The heap as the agent runs it, set before any thread starts.
[[maybe_unused]] const bool heapConfigured = (common::ConfigureHeap(), true);

constexpr int kBatch = 1000;

struct Fixture {
  std::unique_ptr<peers::BackendPeer> peer = peers::BackendPeer::Start();
  std::string logDir;
  std::vector<agent::rpc::MetricValue> values;
  tessal3::TransferRequest prebuilt;

  Fixture() {
    peer->SetRecording(false);
    char tmpl[] = "/tmp/bench_update.XXXXXX";
    logDir = mkdtemp(tmpl);
    agent::config::Write([&](agent::config::GlobalConfig& c) {
      c.Ip = "10.12.33.101";
      c.Transfer.Addr = peer->address();
      c.Transfer.Timeout = 10;
      c.Transfer.Token = "0123456789";
    });
    for (int i = 0; i < kBatch; ++i) {
      agent::rpc::MetricValue v;
      v.set_metric("sys.host.cpu.usage");
      v.set_endpoint("10.12.33.101");
      v.set_tags("core=" + std::to_string(i % 64) + ",mode=user");
      v.set_value(12.5 + i * 0.37);
      v.set_timestamp(1700000000 + i);
      v.set_metrictype("gauge");
      v.set_frequency(60);
      values.push_back(v);
    }
    prebuilt.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
    prebuilt.set_ip("10.12.33.101");
    prebuilt.set_token("0123456789");
    for (const auto& v : values) *prebuilt.add_metricvalues() = v;
  }
};

Fixture& fixture() {
  static Fixture& f = *new Fixture;
  return f;
}

void setLevel(const char* level) {
  // A fresh file each time keeps the INFO run from filling the disk.
  std::filesystem::remove_all(fixture().logDir);
  std::filesystem::create_directories(fixture().logDir);
  if (!quillon::log::TryInitLogger(fixture().logDir, "bench_", ".log", 50, level).ok())
    std::abort();
}

// One raw send of the pre-built request on `stub`; its wall time.
double rawSend(tessal3::Transfer::Stub& stub) {
  auto t0 = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  tessal3::TransferResponse rsp;
  if (!stub.Update(&ctx, fixture().prebuilt, &rsp).ok()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double update(int retry) {
  auto t0 = std::chrono::steady_clock::now();
  if (!agent::rpc::Update(fixture().values, retry).ok()) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration sends one batch each way, alternating which goes first,
// so that load changes on the machine fall on both alike.
void paired(benchmark::State& state, const char* level, int retry) {
  setLevel(level);
  auto channel = *agent::rpc::DialPooled(fixture().peer->address());
  auto stub = tessal3::Transfer::NewStub(channel);
  double raw = 0, upd = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (n++ % 2 == 0) {
      raw += rawSend(*stub);
      upd += update(retry);
    } else {
      upd += update(retry);
      raw += rawSend(*stub);
    }
  }
  quillon::log::FlushForTest();
  state.counters["raw_values/s"] = static_cast<double>(n * kBatch) / raw;
  state.counters["update_values/s"] = static_cast<double>(n * kBatch) / upd;
  state.counters["ratio"] = raw / upd;
}

void BM_UpdateWarn(benchmark::State& state) { paired(state, "WARN", 0); }
void BM_UpdateInfoRetry1(benchmark::State& state) { paired(state, "INFO", 1); }
void BM_UpdateInfoRetry0(benchmark::State& state) { paired(state, "INFO", 0); }

}  // namespace

BENCHMARK(BM_UpdateWarn)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UpdateInfoRetry1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_UpdateInfoRetry0)->UseRealTime()->MinTime(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fixture is never destroyed (the peer serves until exit), so its log
  // directory goes here.
  std::filesystem::remove_all(fixture().logDir);
  return 0;
}
