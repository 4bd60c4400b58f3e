// Black-box tests of the built agent's local API: both listeners, a profile
// of the running agent under load, its threads' stacks, a reload of a
// broken file, a profile under way when the agent ends, a listener address
// taken twice, no listener at all (and no HTTP library in memory) when the
// API is off, and an agent without its HTTP server module.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

httplib::Client client(const std::string& host, int port) {
  httplib::Client c(host, port);
  c.set_read_timeout(120, 0);
  return c;
}

// True when a TCP connection to host:port is refused.
bool refused(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  ::close(fd);
  return rc != 0 && err == ECONNREFUSED;
}

// The files mapped into process `pid`.
std::set<std::string> mappedFiles(pid_t pid) {
  std::set<std::string> files;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

// The mapped files whose name begins with `prefix`.
std::vector<std::string> mappedNamed(const std::set<std::string>& files,
                                     const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (std::filesystem::path(f).filename().string().rfind(prefix, 0) == 0) out.push_back(f);
  }
  return out;
}

// What the dynamic loader lists for a program before it runs: the shared
// libraries it loads at start, whatever it does later.
std::string startupLibraries(const std::string& binary) {
  std::string out;
  FILE* p = ::popen(("ldd " + binary + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string serverModule() {
  return std::filesystem::canonical(std::string(AGENT_BINARY_DIR) + "/src/agent/agent-http.so")
      .string();
}

std::string listening(int port) {
  std::string p = std::to_string(port);
  return "[INFO][http][StartHttp] http listening 127.0.0.2:" + p + " 127.0.0.1:" + p + "\n";
}

TEST(Http, BothListenersAProfileUnderLoadAndABrokenReload) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStderr(listening(port), 30s)) << p.Stderr();
  ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 30s));
  // The HTTP server came from the module beside the binary.
  EXPECT_EQ(mappedFiles(p.pid()).count(serverModule()), 1u);

  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    auto c = client(host, port);
    auto r = c.Get("/api/version");
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"version\":\"2.3.10\""), std::string::npos) << r->body;
  }

  // A profile of the agent while clients keep it busy.
  std::atomic<bool> done{false};
  std::vector<std::future<void>> load;
  for (int i = 0; i < 4; ++i) {
    load.push_back(std::async(std::launch::async, [&] {
      auto c = client("127.0.0.1", port);
      while (!done) (void)c.Get("/api/config");
    }));
  }
  auto c = client("127.0.0.1", port);
  auto r = c.Get("/debug/pprof/profile?seconds=2");
  done = true;
  for (auto& f : load) f.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  WriteFile(d / "agent.prof", r->body);
  std::string command = "google-pprof --text " + AgentBinary() + " " + (d / "agent.prof") + " 2>&1";
  FILE* pp = ::popen(command.c_str(), "r");
  ASSERT_NE(pp, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pp)) > 0;) out.append(buf, n);
  int st = ::pclose(pp);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;

  // The symbol route names the agent's own functions, which the program does
  // not export: main's address in the running agent is its load base (the
  // mapping of the program file at offset 0) plus its value in the file.
  {
    std::string nm;
    FILE* np = ::popen(("nm --defined-only " + AgentBinary() + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(np, nullptr);
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, np)) > 0;) nm.append(buf, n);
    ::pclose(np);
    size_t at = nm.find(" T main\n");
    ASSERT_NE(at, std::string::npos);
    size_t from = nm.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    const unsigned long value = std::stoul(nm.substr(from, at - from), nullptr, 16);

    const std::string exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe").string();
    std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
    unsigned long base = 0;
    bool found = false;
    for (std::string line; !found && std::getline(maps, line);) {
      // "start-end perms offset dev inode path"
      char perms[8], dev[16];
      unsigned long start = 0, end = 0, offset = 0, inode = 0;
      int used = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset,
                      dev, &inode, &used) >= 6 &&
          offset == 0 && line.substr(static_cast<size_t>(used)) == exe) {
        base = start;
        found = true;
      }
    }
    ASSERT_TRUE(found) << exe;
    char addr[32];
    std::snprintf(addr, sizeof addr, "%#lx", base + value);
    auto r = c.Post("/debug/pprof/symbol", addr, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::string("num_symbols: 1\n") + addr + " main\n");
  }

  // The main thread's stack, named from the agent's own symbols: it waits
  // for a signal. The agent goes on serving afterwards.
  {
    auto r = c.Get("/debug/pprof/tasks");
    ASSERT_TRUE(r);
    const std::string own = "\ntid " + std::to_string(p.pid()) + " \"agent\" state ";
    size_t at = r->body.find(own);
    ASSERT_NE(at, std::string::npos) << r->body;
    size_t from = r->body.find('\n', at + 1);
    std::string stack = r->body.substr(from + 1, r->body.find("\ntid ", from) - from);
    EXPECT_NE(stack.find(" agent::startup::WaitSignal()\n"), std::string::npos) << stack;
    EXPECT_NE(stack.find(" main\n"), std::string::npos) << stack;
    r = c.Get("/api/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // A file that no longer parses ends the agent at the reload.
  WriteFile(d / "cfg.json", "{\"transfer\": {\"token\": \"s3cr3tT0ken\", \"interval\": \"60\"}}");
  (void)c.Get("/api/reload");
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("[ERROR][config][LoadConfig] parse config file: " + (d / "cfg.json") +
                            " fail:"),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stderr().find("s3cr3tT0ken"), std::string::npos);
}

// A profile under way when the agent ends leaves no file behind.
TEST(Http, AProfileLeavesNoFileWhenTheAgentEnds) {
  TempDir d;
  const std::string tmp = d / "tmp";
  std::filesystem::create_directory(tmp);
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path(), {{"TMPDIR", tmp}});
  ASSERT_TRUE(p.WaitStderr(listening(port), 30s)) << p.Stderr();
  ASSERT_TRUE(p.WaitSignalWait(30s));
  auto c = client("127.0.0.1", port);
  auto longProfile = [port] {
    return std::async(std::launch::async, [port] {
      return client("127.0.0.1", port).Get("/debug/pprof/profile?seconds=300");
    });
  };
  std::future<httplib::Result> profile = longProfile();
  // Under way once a second one is refused (the long one is asked again when
  // a probe came first and had it refused).
  bool refused = false;
  for (int i = 0; i < 300 && !refused; ++i) {
    std::this_thread::sleep_for(100ms);
    if (profile.wait_for(0s) == std::future_status::ready) profile = longProfile();
    auto r = c.Get("/debug/pprof/profile?seconds=1");
    refused = r && r->status == 500 && profile.wait_for(0s) != std::future_status::ready;
  }
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_FALSE(profile.get());
}

TEST(Http, TheSameAddressTwiceEndsTheAgentWithStatus1) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json", ExampleConfig({{"ip", "\"127.0.0.1\""},
                                           {"http.enabled", "true"},
                                           {"http.listen_port", std::to_string(port)}}));
  auto r = RunAgent({"-c", d / "cfg.json"}, d.path(), {}, 60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR][http][StartHttp]  listen tcp 127.0.0.1:" + std::to_string(port) +
                       ": bind: Address already in use\n"),
            std::string::npos)
      << r.err;
}

TEST(Http, DisabledNothingListens) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "false"}, {"http.listen_port", std::to_string(port)}}));
  AgentProcess p({"-c", d / "cfg.json"}, d.path());
  ASSERT_TRUE(p.WaitStdout("[main] start agent success\n", 30s)) << p.Stderr();
  ASSERT_TRUE(p.WaitSignalWait(30s));
  EXPECT_TRUE(refused("127.0.0.1", port));
  EXPECT_TRUE(refused("127.0.0.2", port));
  EXPECT_EQ(p.Stderr().find("http listening"), std::string::npos);

  // Without a listener the HTTP server is never loaded, nor what the HTTP
  // library brings along unless the program loads that at start itself (the
  // plug-in checksum uses libcrypto; the sanitizer build's shared gRPC uses
  // OpenSSL).
  const std::string atStart = startupLibraries(AgentBinary());
  ASSERT_NE(atStart.find("libc.so"), std::string::npos) << atStart;
  std::vector<std::string> absent = {"agent-http.so", "libcpp-httplib.so"};
  for (const char* lib : {"libssl.so", "libcrypto.so", "libbrotli"}) {
    if (atStart.find(lib) == std::string::npos) absent.push_back(lib);
  }
  const std::set<std::string> files = mappedFiles(p.pid());
  ASSERT_FALSE(mappedNamed(files, "libc.so").empty());  // the listing is read
  for (const std::string& name : absent) {
    EXPECT_EQ(mappedNamed(files, name), std::vector<std::string>()) << name;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(Http, WithoutItsServerModuleTheApiEndsTheAgentWithStatus1) {
  TempDir d;
  // A copy of the binary alone: no agent-http.so beside it.
  const std::string bin = d / "bin";
  std::filesystem::create_directory(bin);
  const std::string agent = bin + "/agent";
  std::filesystem::copy_file(AgentBinary(), agent);
  int port = peers::FreeLoopbackPort();
  WriteFile(d / "cfg.json",
            ExampleConfig({{"http.enabled", "true"}, {"http.listen_port", std::to_string(port)}}));
  auto r = RunAgent({"-c", d / "cfg.json"}, d.path(), {}, 60s, agent);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR][http][StartHttp]  cannot load the HTTP server: " + bin +
                       "/agent-http.so: cannot open shared object file"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace e2e
