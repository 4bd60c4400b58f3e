// The replay of buffer files: values/s from files of JSON lines through the
// replay (reading, decoding, batches of 1000, Update) to a loopback transfer
// peer, against a raw gRPC send of the same number of pre-built 1000-value
// requests on a channel of its own to the same peer, in the same run.
// "ratio" is replay values/s over raw values/s.
//
// Each iteration writes 10 files of 10 000 lines older than splittime
// (outside the measured time) and replays them in one pass. The replay's own
// pacing pauses (0-32 s per batch, by design) are set to 0 here, as they
// measure nothing but the clock. The logger runs at WARN.
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/cache/replay.h"
#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "common/base/clock.h"
#include "common/base/heap.h"
#include "common/base/random.h"
#include "message/tessal3/json.h"
#include "peers/backend/backend_peer.h"
#include "quillon/log/log.h"
#include "raw_send.h"
#include "scratch.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace {

// The heap as the agent runs it, set before any thread starts.
[[maybe_unused]] const bool heapConfigured = (common::ConfigureHeap(), true);

constexpr int kBatch = 1000;
constexpr int kFiles = 10;
constexpr int kLinesPerFile = 10000;
constexpr int kPerIteration = kFiles * kLinesPerFile;

struct Fixture {
  std::unique_ptr<peers::BackendPeer> peer = peers::BackendPeer::Start();
  std::string dir;
  std::string fileText;  // one buffer file's content
  tessal3::TransferRequest prebuilt;

  Fixture() {
    peer->SetRecording(false);
    dir = bench::Scratch::Dir();
    agent::config::Write([&](agent::config::GlobalConfig& c) {
      c.Ip = "10.12.33.101";
      c.Transfer.Addr = peer->address();
      c.Transfer.Timeout = 10;
      c.Transfer.Token = "0123456789";
      c.Resender.Splittime = 300;
      c.Resender.Retentiontime = 86400;
      c.Resender.Datadir = dir + "/resend";
    });
    prebuilt.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
    prebuilt.set_ip("10.12.33.101");
    prebuilt.set_token("0123456789");
    for (int i = 0; i < kLinesPerFile; ++i) {
      tessal3::TransferRequest::MetricValue v;
      v.set_metric("sys.host.cpu.usage");
      v.set_endpoint("10.12.33.101");
      v.set_tags("core=" + std::to_string(i % 64) + ",mode=user");
      v.set_value(12.5 + (i % kBatch) * 0.37);
      v.set_timestamp(1700000000 + i);
      v.set_metrictype("gauge");
      v.set_frequency(60);
      fileText += *message::tessal3::ToJson(v) + "\n";
      if (i < kBatch) *prebuilt.add_metricvalues() = v;
    }
    common::SetRandIntForTest([](int64_t) { return int64_t{0}; });
    bench::LogInScratch("WARN");
  }

  void writeFiles() {
    std::filesystem::create_directories(dir + "/resend");
    int64_t now = common::UnixNow();
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(dir + "/resend/" + std::to_string(now - 1000 - i)) << fileText;
    }
  }
};

Fixture& fixture() {
  static Fixture& f = *new Fixture;
  return f;
}

double rawSends(tessal3::Transfer::Stub& stub) {
  return bench::rawSends(stub, fixture().prebuilt, kPerIteration / kBatch);
}

double replay() {
  Fixture& f = fixture();
  f.writeFiles();
  size_t want = f.peer->CallCount() + kPerIteration / kBatch;
  agent::cache::Replayer replayer(f.dir + "/resend", agent::cache::ReplaySide::kTransfer);
  auto t0 = std::chrono::steady_clock::now();
  replayer.Pass();
  double t = bench::seconds(t0);
  if (f.peer->CallCount() != want) std::abort();
  return t;
}

void BM_Replay(benchmark::State& state) {
  auto channel = *agent::rpc::DialPooled(fixture().peer->address());
  auto stub = tessal3::Transfer::NewStub(channel);
  bench::Paired(
      state, [&] { return rawSends(*stub); }, replay, kPerIteration, "replay");
  quillon::log::FlushForTest();
}

}  // namespace

BENCHMARK(BM_Replay)->UseRealTime()->MinTime(3);
