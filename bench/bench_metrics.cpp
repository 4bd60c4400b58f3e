// CPU time per "/api/metrics" scrape of the agent's exposition beside a
// scrape of Debian's prometheus-node-exporter on the same host in the same
// run (goal: at most 0.5 of node_exporter's), and the cost of one
// "/api/stats" snapshot.
//
// Both servers run in processes of their own and are scraped alike (one
// keep-alive client, "Accept-Encoding: gzip" as Prometheus sends it); the
// CPU time is the server process's utime+stime over the scrapes. The
// agent's families are filled as on this host (one cpu series per
// processor and "cpu", the block devices, mounts and interfaces listed in
// /proc and /sys, a few plug-ins). node_exporter listens on 127.0.0.1 only
// and is stopped at the end.
//
//   build/bench/bench_metrics [scrapes]     (default 300)
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/define/gauges.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/http/metrics.h"
#include "agent/http/server.h"
#include "agent/http/stats_snapshot.h"

namespace {

namespace d = agent::define;

// utime+stime of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* dp = opendir(dir.c_str())) {
    while (dirent* e = readdir(dp)) {
      if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    }
    closedir(dp);
  }
  return out;
}

// The series that the collectors would set on this host.
void fillLikeThisHost() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<std::string> cpuNames = {"cpu"};
  for (long i = 0; i < cpus; ++i) cpuNames.push_back("cpu" + std::to_string(i));
  for (d::GaugeFamily* g :
       {&d::ProCpuUsage, &d::ProCpuIowait, &d::ProCpuIrq, &d::ProCpuSoftIrq, &d::ProcCpuIdle,
        &d::ProcCpuUser, &d::ProcCpuNice, &d::ProcCpuSystem, &d::ProcCpuSteal, &d::ProcCpuGuest}) {
    for (const auto& c : cpuNames) g->Set({c}, 1.5);
  }
  for (const auto& dev : dirEntries("/sys/block")) {
    for (d::GaugeFamily* g : {&d::ProIoReadRequests, &d::ProIoWriteRequests, &d::ProIoUtil,
                              &d::ProIoReadBytes, &d::ProIoWriteBytes}) {
      g->Set({dev}, 12.5);
    }
  }
  std::ifstream mounts("/proc/mounts");
  std::string dev, mnt, type, rest;
  int n = 0;
  while (mounts >> dev >> mnt >> type && std::getline(mounts, rest) && n < 20) {
    if (dev.rfind("/dev/", 0) != 0) continue;
    ++n;
    for (d::GaugeFamily* g : {&d::ProDfFree, &d::ProDfUsed, &d::ProDfFreePercent,
                              &d::ProDfUsedPercent, &d::ProInodesFree, &d::ProInodesUsed,
                              &d::ProInodesFreePercent, &d::ProInodesUsedPercent}) {
      g->Set({dev, mnt}, 42.5);
    }
  }
  for (const auto& ifc : dirEntries("/sys/class/net")) {
    for (d::GaugeFamily* g :
         {&d::ProNetInBytes, &d::ProNetOutBytes, &d::ProNetInPercent, &d::ProNetOutPercent}) {
      g->Set({ifc}, 1000.5);
    }
  }
  for (const char* p : {"a.sh", "b.sh", "c.py"}) {
    for (d::GaugeFamily* g :
         {&d::ProPluginCurrentLatency, &d::ProPluginMaxLatency, &d::ProPluginFailNum}) {
      g->Set({p}, 3);
    }
  }
  agent::rpc::TransferConnCreateNums.Set("TransferCreate", 4);
  agent::rpc::HbsConnCreateNums.Set("HbsCreate", 2);
  d::ProLoadAvg1Min.Set(0.5);
}

// Scrapes http://127.0.0.1:port/path `n` times over one connection; the
// bytes of the last reply, or -1 on a failed scrape.
long scrape(int port, const char* path, int n) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_read_timeout(60, 0);
  c.set_decompress(false);
  long size = -1;
  for (int i = 0; i < n; ++i) {
    auto r = c.Get(path, {{"Accept-Encoding", "gzip"}});
    if (!r || r->status != 200) return -1;
    size = static_cast<long>(r->body.size());
  }
  return size;
}

bool waitReady(int port, const char* path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (scrape(port, path, 1) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Measured {
  double cpuPerScrape = 0;  // seconds
  long bytes = 0;
};

Measured measure(pid_t pid, int port, const char* path, int n) {
  scrape(port, path, 20);  // warm-up
  double before = cpuSeconds(pid);
  long bytes = scrape(port, path, n);
  double after = cpuSeconds(pid);
  return {(after - before) / n, bytes};
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  if (n <= 0) n = 300;

  // The agent's exposition in a child process of its own.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t agent = fork();
  if (agent == 0) {
    close(fds[0]);
    agent::http::InitMetrics();
    fillLikeThisHost();
    agent::http::Listener srv;
    agent::http::Mount(srv, agent::http::StatsRoutes());
    auto port = srv.Bind("127.0.0.1", 0);
    int p = port.ok() ? *port : -1;
    if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
    close(fds[1]);
    if (p < 0) _exit(1);
    (void)srv.Serve();  // until killed
    _exit(0);
  }
  close(fds[1]);
  int agentPort = -1;
  if (read(fds[0], &agentPort, sizeof agentPort) != sizeof agentPort || agentPort <= 0) {
    std::fprintf(stderr, "agent exposition did not start\n");
    stopChild(agent);
    return 1;
  }
  close(fds[0]);

  // node_exporter on loopback only.
  int nePort = freePort();
  std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(nePort);
  pid_t ne = fork();
  if (ne == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl("/usr/bin/prometheus-node-exporter", "prometheus-node-exporter", listen.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!waitReady(agentPort, "/api/metrics") || !waitReady(nePort, "/metrics")) {
    std::fprintf(stderr, "a server did not answer (is prometheus-node-exporter installed?)\n");
    stopChild(ne);
    stopChild(agent);
    return 1;
  }

  // Interleaved rounds so that both see the same load on the machine.
  Measured a{}, b{};
  constexpr int kRounds = 3;
  for (int r = 0; r < kRounds; ++r) {
    Measured x = measure(agent, agentPort, "/api/metrics", n);
    Measured y = measure(ne, nePort, "/metrics", n);
    a.cpuPerScrape += x.cpuPerScrape / kRounds;
    b.cpuPerScrape += y.cpuPerScrape / kRounds;
    a.bytes = x.bytes;
    b.bytes = y.bytes;
  }
  stopChild(ne);
  stopChild(agent);

  std::printf("scrapes per round: %d, rounds: %d, Accept-Encoding: gzip\n", n, kRounds);
  std::printf("agent /api/metrics:     %8.1f us CPU per scrape, %ld bytes (gzip)\n",
              a.cpuPerScrape * 1e6, a.bytes);
  std::printf("node_exporter /metrics: %8.1f us CPU per scrape, %ld bytes (gzip)\n",
              b.cpuPerScrape * 1e6, b.bytes);
  std::printf("ratio agent/node_exporter: %.3f (goal: at most 0.5)\n",
              b.cpuPerScrape > 0 ? a.cpuPerScrape / b.cpuPerScrape : 0.0);

  // The exposition's own work in this process (same families): gathering
  // and writing the text, and the whole handler with gzip.
  agent::http::InitMetrics();
  fillLikeThisHost();
  constexpr int kTexts = 500;
  auto e0 = std::chrono::steady_clock::now();
  size_t textBytes = 0;
  for (int i = 0; i < kTexts; ++i) textBytes += agent::http::ExpositionText().size();
  auto e1 = std::chrono::steady_clock::now();
  agent::http::Request req;
  req.headers.emplace("Accept-Encoding", "gzip");
  for (int i = 0; i < kTexts; ++i) {
    agent::http::Response res;
    agent::http::ApiMetrics(req, res);
  }
  auto e2 = std::chrono::steady_clock::now();
  std::printf("in-process: exposition text %.1f us (%zu bytes), handler with gzip %.1f us\n",
              std::chrono::duration<double, std::micro>(e1 - e0).count() / kTexts,
              textBytes / kTexts,
              std::chrono::duration<double, std::micro>(e2 - e1).count() / kTexts);

  // One "/api/stats" snapshot in this process: built and encoded as the
  // handler does, beside the floor of its three reads of /proc/self/stat.
  constexpr int kSnapshots = 2000;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpuSeconds(getpid());
  size_t bytes = 0;
  for (int i = 0; i < kSnapshots; ++i) bytes += agent::http::setStatsuntime()->dump().size();
  double c1 = cpuSeconds(getpid());
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < kSnapshots * 3; ++i) {
    std::ifstream f("/proc/self/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    bytes += s.size();
  }
  auto t2 = std::chrono::steady_clock::now();
  double snap = std::chrono::duration<double, std::micro>(t1 - t0).count() / kSnapshots;
  double floor = std::chrono::duration<double, std::micro>(t2 - t1).count() / kSnapshots;
  std::printf(
      "/api/stats snapshot: %.1f us wall (%.1f us CPU) per snapshot; floor of three "
      "/proc/self/stat reads %.1f us; ratio %.2f (%zu bytes read/written)\n",
      snap, (c1 - c0) * 1e6 / kSnapshots, floor, floor > 0 ? snap / floor : 0.0, bytes);
  return 0;
}
