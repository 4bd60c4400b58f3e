// Requests/s of "/api/version" from 8 keep-alive clients, served by the local
// API's router on a loopback listener (a thread per connection, the method,
// redirect and recovery layers), beside the HTTP library's own server with
// its default thread pool answering the same bytes from one fixed route, in
// the same run. Prints both rates and their ratio.
//
//   bench_http [seconds]   (default 5 per server)
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/http/http.h"

namespace {

constexpr int kClients = 8;

// Requests/s of GET path from kClients keep-alive clients over `seconds`.
double rate(int port, const char* path, double seconds, int* failures) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      long n = 0;
      while (!stop) {
        auto r = c.Get(path);
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        ++n;
      }
      done += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : clients) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *failures = failed;
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;

  agent::http::Listener api;
  agent::http::Mount(api, agent::http::ApiRoutes());
  auto apiPort = api.Bind("127.0.0.1", 0);
  if (!apiPort.ok()) {
    std::fprintf(stderr, "%s\n", apiPort.error().message().c_str());
    return 1;
  }
  std::thread apiThread([&] { (void)api.Serve(); });

  // The reference answers what the API answers, from a fixed text.
  std::string body;
  {
    httplib::Client c("127.0.0.1", *apiPort);
    auto r = c.Get("/api/version");
    if (!r) return 1;
    body = r->body;
  }
  httplib::Server plain;
  plain.Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json; charset=utf-8");
  });
  plain.set_keep_alive_max_count(1000000);
  plain.set_tcp_nodelay(true);
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plain.listen_after_bind(); });

  int apiFailures = 0, plainFailures = 0;
  // Warm both up, then measure each in turn.
  (void)rate(*apiPort, "/api/version", 0.5, &apiFailures);
  (void)rate(plainPort, "/api/version", 0.5, &plainFailures);
  double apiRate = rate(*apiPort, "/api/version", seconds, &apiFailures);
  double plainRate = rate(plainPort, "/api/version", seconds, &plainFailures);

  std::printf("clients: %d keep-alive, %.1f s each\n", kClients, seconds);
  std::printf("local API router  : %10.0f requests/s (%d failed)\n", apiRate, apiFailures);
  std::printf("library's server  : %10.0f requests/s (%d failed)\n", plainRate, plainFailures);
  std::printf("ratio API/library : %10.3f\n", apiRate / plainRate);

  api.Stop();
  plain.stop();
  apiThread.join();
  plainThread.join();
  return 0;
}
