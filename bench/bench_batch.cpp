// The batcher's road: values/s from AddData through the receive queue, the
// consumer and the batch of `package.size` 1000 to Update and a loopback
// transfer peer, against a raw gRPC send of the same values as pre-built
// 1000-value requests on a channel of its own to the same peer, in the same
// run. "ratio" is batcher values/s over raw values/s.
//
// Each iteration puts 100 000 values made beforehand with one producer and
// waits until the peer has received all 100 batches. The queue holds a whole iteration, so
// no value is dropped. Measured with the logger at WARN (nothing logged) and
// at INFO (each first attempt logs its request body, as the agent does).
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/cache/batcher.h"
#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "common/base/heap.h"
#include "common/base/random.h"
#include "peers/backend/backend_peer.h"
#include "quillon/log/log.h"
#include "raw_send.h"
#include "scratch.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace {

// The heap as the agent runs it, set before any thread starts.
[[maybe_unused]] const bool heapConfigured = (common::ConfigureHeap(), true);

constexpr int kBatch = 1000;
constexpr int kPerIteration = 100 * kBatch;

agent::cache::MetricValue value(int i) {
  agent::cache::MetricValue v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("10.12.33.101");
  v.set_tags("core=" + std::to_string(i % 64) + ",mode=user");
  v.set_value(12.5 + (i % kBatch) * 0.37);
  v.set_timestamp(1700000000 + i % kBatch);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

struct Fixture {
  std::unique_ptr<peers::BackendPeer> peer = peers::BackendPeer::Start();
  std::string dir;
  std::vector<agent::cache::MetricValue> values;
  tessal3::TransferRequest prebuilt;
  agent::cache::ReceiveData* batcher = nullptr;

  Fixture() {
    peer->SetRecording(false);
    dir = bench::Scratch::Dir();
    agent::config::Write([&](agent::config::GlobalConfig& c) {
      c.Ip = "10.12.33.101";
      c.Transfer.Addr = peer->address();
      c.Transfer.Timeout = 10;
      c.Transfer.Token = "0123456789";
      c.Package.Size = kBatch;
      c.Resender.Enabled = true;
      c.Resender.Splittime = 300;
      c.Resender.Datadir = dir + "/resend";
    });
    for (int i = 0; i < kPerIteration; ++i) values.push_back(value(i));
    prebuilt.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
    prebuilt.set_ip("10.12.33.101");
    prebuilt.set_token("0123456789");
    for (int i = 0; i < kBatch; ++i) *prebuilt.add_metricvalues() = values[i];
    // The consumer's start pause is 0-9 s; the benchmark does not wait for it.
    common::SetRandIntForTest([](int64_t) { return int64_t{0}; });
    batcher = agent::cache::NewReceiveData(2 * kPerIteration);
    batcher->StoreMetricValue(2 * kPerIteration);
  }
};

Fixture& fixture() {
  static Fixture& f = *new Fixture;
  return f;
}

void setLevel(const char* level) {
  fixture();
  bench::LogInScratch(level);
}

// One iteration's worth of values as raw sends of the pre-built request.
double rawSends(tessal3::Transfer::Stub& stub) {
  return bench::rawSends(stub, fixture().prebuilt, kPerIteration / kBatch);
}

// One iteration through the batcher: the puts and the wait for delivery.
double throughBatcher() {
  Fixture& f = fixture();
  size_t want = f.peer->CallCount() + kPerIteration / kBatch;
  // The values are made before the clock starts: making them is the
  // collectors' work, and the road measured begins at AddData.
  std::vector<agent::cache::MetricValue> fresh = f.values;
  auto t0 = std::chrono::steady_clock::now();
  for (auto& v : fresh) f.batcher->AddData(std::move(v));
  if (!f.peer->WaitForCalls(want, std::chrono::seconds(60))) std::abort();
  return bench::seconds(t0);
}

void paired(benchmark::State& state, const char* level) {
  setLevel(level);
  auto channel = *agent::rpc::DialPooled(fixture().peer->address());
  auto stub = tessal3::Transfer::NewStub(channel);
  bench::Paired(
      state, [&] { return rawSends(*stub); }, throughBatcher, kPerIteration, "batcher");
  quillon::log::FlushForTest();
}

void BM_BatcherWarn(benchmark::State& state) { paired(state, "WARN"); }
void BM_BatcherInfo(benchmark::State& state) { paired(state, "INFO"); }

}  // namespace

BENCHMARK(BM_BatcherWarn)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BatcherInfo)->UseRealTime()->MinTime(3);
