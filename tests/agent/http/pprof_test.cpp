// The profiling routes on a real listener on loopback: a CPU profile of a
// busy process that google-pprof reads (also fetching it itself), one
// profile at a time and none for a client that left, and the listings with
// the threads' stacks, reports and lookups of the other routes.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/http/http.h"
#include "agent/http/http_fixture.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

// A function of the test program that nothing exports, for the symbol route.
[[gnu::noinline]] int ownFunctionForSymbols(int x) {
  asm volatile("" : "+r"(x));
  return x * 3 + 1;
}

// Where a thread of the task listing waits.
[[gnu::noinline]] void parkedForTheListing(const std::atomic<bool>& stop) {
  while (!stop) std::this_thread::sleep_for(1ms);
  asm volatile("");
}
using test::Served;

// Runs a command through the shell; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Keeps a CPU busy, so the profile has samples to show.
class Busy {
 public:
  Busy() {
    t_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "busy-worker");
      named_ = true;
      volatile double x = 0;
      while (!stop_) {
        for (int i = 0; i < 100000; ++i) x = x + std::sqrt(static_cast<double>(i));
      }
    });
    // On a loaded host the thread may not have run yet when the listing is read.
    while (!named_) std::this_thread::yield();
  }
  ~Busy() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> named_{false};
  std::thread t_;
};

TEST(Pprof, ACpuProfileThatPprofReads) {
  Served s(PprofRoutes());
  Busy busy;
  auto profile = std::async(std::launch::async, [&] {
    auto c = s.Client();
    return c.Get("/debug/pprof/profile?seconds=2");
  });
  // Meanwhile a second profile is refused.
  std::this_thread::sleep_for(200ms);
  auto c = s.Client();
  auto second = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  if (profile.wait_for(0s) == std::future_status::timeout) {
    EXPECT_EQ(second->status, 500);
    EXPECT_NE(second->body.find("Could not enable CPU profiling"), std::string::npos);
  }

  auto r = profile.get();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");
  ASSERT_GT(r->body.size(), 0u);

  agenttest::TempDir tmp("pprof_test");
  std::string file = tmp.Write("cpu.prof", r->body);
  auto [status, out] = run("google-pprof --text " + selfPath() + " " + file + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
  EXPECT_NE(out.find(" samples"), std::string::npos) << out;

  // Once done, the next profile may begin.
  r = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// google-pprof's usual command: it appends its own "?seconds=N" to the URL
// it is given, so the query holds a second "?".
TEST(Pprof, GooglePprofFetchesTheProfileItself) {
  Served s(PprofRoutes());
  Busy busy;
  agenttest::TempDir tmp("pprof_fetch");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(s.port()) + "/debug/pprof/profile?seconds=1";
  auto [status, out] = run("PPROF_TMPDIR=" + tmp.path() + " google-pprof --seconds=1 --text " +
                           selfPath() + " " + url + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Total: "), std::string::npos) << out;
}

// A profile whose client has gone ends, so the next one may begin; and no
// profile ever leaves a file with a name behind.
TEST(Pprof, AProfileEndsWithItsClient) {
  agenttest::TempDir tmp("pprof_tmp");
  const char* before = std::getenv("TMPDIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    Served s(PprofRoutes());
    const std::string ask = "GET /debug/pprof/profile?seconds=120 HTTP/1.1\r\nHost: x\r\n\r\n";
    int fd = -1;
    auto c = s.Client();
    // Until the long profile is the one being taken (a probe of ours may have
    // been first and had it refused).
    ASSERT_TRUE(nstest::WaitUntil([&] {
      if (fd < 0 || peers::WaitReadable(fd, 0ms)) {
        if (fd >= 0) ::close(fd);
        fd = peers::DialLoopback(s.port());
        if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()))
          return false;
      }
      auto r = c.Get("/debug/pprof/profile?seconds=1");
      return r && r->status == 500 && !peers::WaitReadable(fd, 0ms);
    }));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    ::close(fd);
    ASSERT_TRUE(nstest::WaitUntil([&] {
      auto r = c.Get("/debug/pprof/profile?seconds=1");
      return r && r->status == 200;
    }));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
  if (before != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// Every thread with its stack below it, named from the program's symbols; a
// thread that cannot answer is listed without one, and the route answers.
TEST(Pprof, TasksShowTheThreadsStacks) {
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::thread parked([&] {
    pthread_setname_np(pthread_self(), "stack-parked");
    ++ready;
    parkedForTheListing(stop);
  });
  std::thread deaf([&] {
    pthread_setname_np(pthread_self(), "stack-deaf");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ++ready;
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (ready < 2) std::this_thread::yield();

  Served s(PprofRoutes());
  auto r = s.Client().Get("/debug/pprof/tasks");
  stop = true;
  parked.join();
  deaf.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The lines below a thread's own line, up to the next thread.
  auto below = [&](const std::string& name) {
    std::smatch m;
    const std::regex line("\ntid \\d+ \"" + name + "\" state [A-Z] \\([a-z ]+\\) wchan \\S+\n");
    if (!std::regex_search(r->body, m, line)) return std::string("(not listed)");
    const size_t from = static_cast<size_t>(m.position(0) + m.length(0));
    const size_t next = r->body.find("\ntid ", from - 1);
    return r->body.substr(from, next == std::string::npos ? std::string::npos : next + 1 - from);
  };
  const std::string parkedStack = below("stack-parked");
  EXPECT_TRUE(std::regex_search(parkedStack, std::regex("^    0x[0-9a-f]+ .*\n    0x[0-9a-f]+ ")))
      << parkedStack;
  EXPECT_NE(parkedStack.find(" agent::http::(anonymous namespace)::parkedForTheListing("),
            std::string::npos)
      << parkedStack;
  EXPECT_EQ(below("stack-deaf"), "") << r->body;
  // Every line is a thread's or one of a stack's.
  std::istringstream lines(r->body);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("tasks: total ", 0), 0u) << line;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(line.rfind("tid ", 0) == 0 || line.rfind("    0x", 0) == 0) << line;
  }
}

TEST(Pprof, ListingsReportsAndLookups) {
  Served s(PprofRoutes());
  Busy busy;
  auto c = s.Client();

  auto r = c.Get("/debug/pprof/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (const char* name :
       {"cmdline", "heap", "profile", "symbol", "tasks", "threadcreate", "block", "mutex", "trace"})
    EXPECT_NE(r->body.find(std::string("href=\"") + name), std::string::npos) << name;

  r = c.Get("/debug/pprof/cmdline");
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  cmdline.pop_back();
  EXPECT_EQ(r->body, cmdline);

  for (const char* route : {"/debug/pprof/tasks", "/debug/pprof/threadcreate"}) {
    r = c.Get(route);
    ASSERT_TRUE(r) << route;
    EXPECT_NE(r->body.find("\"busy-worker\" state R (running)"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("tid " + std::to_string(::getpid()) + " "), std::string::npos);
    EXPECT_NE(r->body.find(" wchan "), std::string::npos);
  }

  r = c.Get("/debug/pprof/heap");
  EXPECT_EQ(r->body.rfind("<malloc version=", 0), 0u) << r->body.substr(0, 100);

  r = c.Get("/debug/pprof/symbol");
  EXPECT_EQ(r->body, "num_symbols: 1\n");
  char addr[32];
  std::snprintf(addr, sizeof addr, "%#lx", reinterpret_cast<unsigned long>(&::malloc_info));
  r = c.Post("/debug/pprof/symbol", std::string(addr) + "+zzz+0x1", "text/plain");
  EXPECT_EQ(r->body, std::string("num_symbols: 1\n") + addr + " malloc_info\n");

  // A function of the program itself, which exports none of its own symbols:
  // named from the program's symbol table, at its start and inside it.
  const auto own = reinterpret_cast<unsigned long>(&ownFunctionForSymbols);
  char ownAt[32], ownIn[32];
  std::snprintf(ownAt, sizeof ownAt, "%#lx", own);
  std::snprintf(ownIn, sizeof ownIn, "%#lx", own + 1);
  r = c.Post("/debug/pprof/symbol", std::string(ownIn) + "+" + ownAt, "text/plain");
  const std::string ownName = "agent::http::(anonymous namespace)::ownFunctionForSymbols(int)";
  EXPECT_EQ(r->body, std::string("num_symbols: 1\n") + ownIn + " " + ownName + "\n" + ownAt + " " +
                         ownName + "\n");

  for (const char* route : {"/debug/pprof/block", "/debug/pprof/mutex", "/debug/pprof/trace"}) {
    r = c.Get(route);
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(r->status, 501) << route;
    EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), 1) << r->body;
  }
}

}  // namespace
}  // namespace agent::http
