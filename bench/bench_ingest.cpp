// The ingest routes under load: values/s of 1000-value bodies posted by 8
// keep-alive HTTP clients to POST "/api/update" (through Update to a loopback
// transfer peer) and to POST "/api/upload" (through ThirdPartUpload, which
// dials a connection per batch), against raw gRPC sends of the same values
// from 8 threads, one pooled channel each, to the same peer, interleaved in
// the same run. "ratio" is the route's values/s over the raw values/s (goal:
// at least 0.5).
//
// The upload route must dial per batch, which the pooled reference never
// does: its runs also time raw sends that dial a connection of their own per
// send as ThirdPartUpload does ("raw_dial_values/s", "ratio_dial"), the floor
// of that road.
//
// Each route is measured at the INFO log level (Update and ThirdPartUpload
// log every request body, since the routes send with retry 0) and at WARN
// (nothing logged), and against two transfer peers: one served by threads of
// this process (peer_process:0) and one in a process of its own
// (peer_process:1), as a fleet's transfer service is another host. The
// in-process peer decodes every batch on the same two malloc arenas as the
// routes' handlers, so the handlers wait for the peer's heap locks as well
// as for their own, which the raw sends, allocating little, hardly do.
//
// Both ends set TCP_NODELAY: a reply whose head and body go out in two
// writes otherwise waits for the client's delayed acknowledgement (some
// 40 ms per request on a keep-alive connection), which hides everything
// else the route does.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/grpc/channel.h"
#include "agent/grpc/pool.h"
#include "agent/http/ingest.h"
#include "agent/http/server.h"
#include "common/base/heap.h"
#include "message/tessal3/json.h"
#include "peers/backend/backend_peer.h"
#include "quillon/log/log.h"
#include "raw_send.h"
#include "tessal3/tessal3.grpc.pb.h"

namespace {

// The heap as the agent runs it, set before any thread starts.
[[maybe_unused]] const bool heapConfigured = (common::ConfigureHeap(), true);

constexpr int kBatch = 1000;
constexpr int kClients = 8;
constexpr int kPostsPerClient = 4;  // per benchmark iteration

// Serves the two ingest routes on a loopback port, behind the router's
// layers as the local API serves them.
struct Api {
  agent::http::Listener srv;
  std::thread thread;
  int port = -1;
  Api() {
    agent::http::Mount(srv, {{"POST", "/api/update", agent::http::ApiUpdate},
                             {"POST", "/api/upload", agent::http::ApiUpload}});
    auto bound = srv.Bind("127.0.0.1", 0);
    if (!bound.ok()) std::abort();
    port = *bound;
    thread = std::thread([this] { (void)srv.Serve(); });
  }
};

// The address of the transfer peer in a process of its own, forked by main
// before any thread exists.
std::string& ownProcessPeer() {
  static std::string& addr = *new std::string;
  return addr;
}

// Forks the peer's process, which serves until this one ends; its address.
std::string forkPeer() {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    auto peer = peers::BackendPeer::Start();
    if (!peer) _exit(1);
    peer->SetRecording(false);
    const std::string addr = peer->address();
    if (write(fds[1], addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  char buf[64];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  if (n <= 0) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

struct Fixture {
  std::unique_ptr<peers::BackendPeer> peer = peers::BackendPeer::Start();
  Api api;
  std::string logDir;
  tessal3::TransferRequest prebuilt;
  std::string updateBody, uploadBody;

  Fixture() {
    peer->SetRecording(false);
    char tmpl[] = "/tmp/bench_ingest.XXXXXX";
    logDir = mkdtemp(tmpl);
    agent::config::Write([&](agent::config::GlobalConfig& c) {
      c.Ip = "10.12.33.101";
      c.Transfer.Timeout = 10;
      c.Transfer.Token = "0123456789";
      c.Transfer.Gray = "";
    });
    prebuilt.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
    prebuilt.set_ip("10.12.33.101");
    prebuilt.set_token("0123456789");
    for (int i = 0; i < kBatch; ++i) {
      auto* v = prebuilt.add_metricvalues();
      v->set_metric("app.req.latency");
      v->set_endpoint("10.12.33.101");
      v->set_tags("core=" + std::to_string(i % 64) + ",mode=user");
      v->set_value(12.5 + i * 0.37);
      v->set_timestamp(1700000000 + i);
      v->set_metrictype("gauge");
      v->set_frequency(60);
    }
    if (!message::tessal3::AppendJsonArray(prebuilt.metricvalues(), &updateBody).ok()) std::abort();
    auto upload = message::tessal3::ToJson(prebuilt);
    if (!upload.ok()) std::abort();
    uploadBody = *upload;
  }
};

Fixture& fixture() {
  static Fixture& f = *new Fixture;
  return f;
}

void setLevel(const char* level) {
  std::filesystem::remove_all(fixture().logDir);
  std::filesystem::create_directories(fixture().logDir);
  if (!quillon::log::TryInitLogger(fixture().logDir, "bench_", ".log", 50, level).ok()) {
    std::abort();
  }
}

// Runs `work(i)` in kClients threads at once; the wall time.
template <class F>
double inParallel(F&& work) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back([&work, i] { work(i); });
  for (auto& t : threads) t.join();
  return bench::seconds(t0);
}

// Raw sends of `req` that dial a connection of their own per send, as the
// upload route's relay does; the seconds they took.
double rawDialSends(const std::string& addr, const tessal3::TransferRequest& req, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto channel = agent::rpc::DialSingle(addr);
    if (!channel.ok()) std::abort();
    auto stub = tessal3::Transfer::NewStub(*channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    tessal3::TransferResponse rsp;
    if (!stub->Update(&ctx, req, &rsp).ok()) std::abort();
  }
  return bench::seconds(t0);
}

void route(benchmark::State& state, const char* level, const char* path, const std::string& body) {
  const bool ownProcess = state.range(0) != 0;
  const std::string peerAddr = ownProcess ? ownProcessPeer() : fixture().peer->address();
  agent::config::Write([&](agent::config::GlobalConfig& c) { c.Transfer.Addr = peerAddr; });
  // Update takes an idle pooled connection whatever its address: none to the
  // other peer may be left.
  agent::rpc::GGrpcCache().ClearConn({ownProcess ? fixture().peer->address() : ownProcessPeer()});
  setLevel(level);
  std::vector<std::unique_ptr<tessal3::Transfer::Stub>> stubs;
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    stubs.push_back(tessal3::Transfer::NewStub(*agent::rpc::DialPooled(peerAddr)));
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", fixture().api.port);
    cli->set_keep_alive(true);
    // As curl does.
    cli->set_tcp_nodelay(true);
    cli->set_read_timeout(60, 0);
    clients.push_back(std::move(cli));
  }
  auto raw = [&] {
    return inParallel(
        [&](int i) { bench::rawSends(*stubs[i], fixture().prebuilt, kPostsPerClient); });
  };
  auto road = [&] {
    return inParallel([&](int i) {
      for (int k = 0; k < kPostsPerClient; ++k) {
        auto r = clients[i]->Post(path, body, "application/json");
        if (!r || r->status != 200) std::abort();
      }
    });
  };
  std::function<double()> rawDial;
  if (std::string_view(path) == "/api/upload") {
    rawDial = [&] {
      return inParallel([&](int) { rawDialSends(peerAddr, fixture().prebuilt, kPostsPerClient); });
    };
  }
  bench::Paired(state, raw, road, int64_t{kClients} * kPostsPerClient * kBatch, "route", rawDial);
  quillon::log::FlushForTest();
}

void BM_ApiUpdateWarn(benchmark::State& s) {
  route(s, "WARN", "/api/update", fixture().updateBody);
}
void BM_ApiUpdateInfo(benchmark::State& s) {
  route(s, "INFO", "/api/update", fixture().updateBody);
}
void BM_ApiUploadWarn(benchmark::State& s) {
  route(s, "WARN", "/api/upload", fixture().uploadBody);
}
void BM_ApiUploadInfo(benchmark::State& s) {
  route(s, "INFO", "/api/upload", fixture().uploadBody);
}

}  // namespace

BENCHMARK(BM_ApiUpdateWarn)->ArgName("peer_process")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ApiUpdateInfo)->ArgName("peer_process")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ApiUploadWarn)->ArgName("peer_process")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ApiUploadInfo)->ArgName("peer_process")->Arg(0)->Arg(1)->UseRealTime()->MinTime(3);

int main(int argc, char** argv) {
  // Before any thread of this process exists: the child is a fresh gRPC
  // server, not a copy of a running runtime.
  ownProcessPeer() = forkPeer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(fixture().logDir);
  // The server and the peer serve until exit.
  std::fflush(nullptr);
  _exit(0);
}
