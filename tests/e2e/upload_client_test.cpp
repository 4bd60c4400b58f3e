// Black-box tests of the upload client (`-u -d <text>`): what it posts, the
// line it prints and its exit status, against a loopback stand-in of the
// local API that records the POST, a listener that never answers, and no
// listener at all.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_process.h"
#include "peers/scripts/script_server.h"
#include "peers/zookeeper/loopback.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stand-in of the local API's "/api/update" on 127.0.0.1 that records
// every request and answers as set.
class FakeApi {
 public:
  struct Seen {
    std::string method, path, contentType, body;
  };

  FakeApi() {
    srv_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      res.set_content(answer_, "text/plain; charset=utf-8");
    };
    srv_.Post(".*", record);
    srv_.Get(".*", record);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeApi() {
    srv_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string answer_ = "success";
};

// A configuration file whose http.listen_port is `port`.
std::string configFor(const TempDir& d, int port) {
  std::string path = d / "cfg.json";
  WriteFile(path, ExampleConfig({{"http.listen_port", std::to_string(port)},
                                 {"log.logdir", "\"" + (d / "log") + "\""}}));
  return path;
}

// A text of exactly n bytes that is a JSON array of one metric value.
std::string textOf(size_t n) {
  std::string t = R"([{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":1}])";
  if (t.size() > n) return std::string(n, 'x');
  t.insert(t.size() - 2, n - t.size(), ' ');
  return t;
}

TEST(UploadClient, PostsTextsOfAtLeast32Bytes) {
  FakeApi api;
  TempDir d;
  std::string cfg = configFor(d, api.port());

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string data;  // what must be refused, or posted
    bool posted;
  };
  std::string b31 = textOf(31), b32 = textOf(32), long_ = textOf(5000);
  ASSERT_EQ(b31.size(), 31u);
  ASSERT_EQ(b32.size(), 32u);
  std::vector<Case> cases = {
      {"31 bytes", {"-c", cfg, "-u", "-d", b31}, b31, false},
      {"no -d", {"-c", cfg, "-u"}, "", false},
      {"32 bytes", {"-c", cfg, "-u", "-d", b32}, b32, true},
      {"5000 bytes", {"-c", cfg, "-u", "-d", long_}, long_, true},
  };
  for (const Case& c : cases) {
    size_t before = api.Requests().size();
    auto r = RunAgent(c.args, d.path());
    if (!c.posted) {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "invalid input " + c.data + "\n") << c.name;
      EXPECT_EQ(api.Requests().size(), before) << c.name << ": a request was made";
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_EQ(r.out, "success\n") << c.name;
    auto seen = api.Requests();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().path, "/api/update");
    EXPECT_EQ(seen.back().contentType, "application/json");
    EXPECT_EQ(seen.back().body, c.data) << c.name;
  }
  // Nothing of the service was started: no log directory, no start line.
  EXPECT_FALSE(std::filesystem::exists(d / "log"));
}

TEST(UploadClient, AnyOtherStatusIsAnErrorWithTheBody) {
  FakeApi api;
  TempDir d;
  std::string cfg = configFor(d, api.port());
  struct Case {
    int status;
    std::string body;
  } cases[] = {{400, "metric and endpoint is null"},
               {500, ""},
               {201, "created"},
               {404, "404 page not found"}};
  for (const Case& c : cases) {
    api.Answer(c.status, c.body);
    auto r = RunAgent({"-c", cfg, "-u", "-d", textOf(40)}, d.path());
    EXPECT_EQ(r.status, 1) << c.status;
    EXPECT_EQ(r.out, "error: " + c.body + "\n") << c.status;
  }
}

TEST(UploadClient, NoAgentListening) {
  TempDir d;
  int port = peers::FreeLoopbackPort();
  auto r = RunAgent({"-c", configFor(d, port), "-u", "-d", textOf(40)}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(std::to_string(port)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
}

TEST(UploadClient, ProxyOfTheEnvironmentIsNotUsed) {
  FakeApi api;
  peers::ScriptServer proxy;  // records whatever reaches it
  TempDir d;
  std::string cfg = configFor(d, api.port());
  std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = RunAgent({"-c", cfg, "-u", "-d", textOf(40)}, d.path(),
                    {{"http_proxy", url},
                     {"HTTP_PROXY", url},
                     {"all_proxy", url},
                     {"ALL_PROXY", url},
                     {"no_proxy", ""},
                     {"NO_PROXY", ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "success\n");
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

// A listening socket on 127.0.0.1 whose accept queue is full: further
// connection attempts get no answer at all.
struct FullQueue {
  int fd = -1, filler = -1, port = 0;
  FullQueue() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    filler = peers::DialLoopback(port);
  }
  ~FullQueue() {
    if (filler >= 0) ::close(filler);
    if (fd >= 0) ::close(fd);
  }
};

// Both limits run at once: the one case waits 10 s, the other 60 s.
TEST(UploadClient, GivesUpOnAnAgentThatNeverAnswers) {
  TempDir d1, d2;
  int silent = -1;
  int fd = peers::ListenLoopback(0, &silent);  // accepts (in the kernel), never answers
  ASSERT_GE(fd, 0);
  FullQueue full;
  ASSERT_GE(full.filler, 0);

  auto timed = [](const TempDir& d, int port) {
    auto start = Clock::now();
    auto r = RunAgent({"-c", configFor(d, port), "-u", "-d", textOf(40)}, d.path(), {}, 300s);
    return std::pair{r, Clock::now() - start};
  };
  auto neverAnswers = std::async(std::launch::async, timed, std::cref(d1), silent);
  auto neverConnects = std::async(std::launch::async, timed, std::cref(d2), full.port);

  auto [c, cTook] = neverConnects.get();
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out.rfind("error: ", 0), 0u) << c.out;
  EXPECT_NE(c.out.find("onnect"), std::string::npos) << c.out;
  EXPECT_GE(cTook, 9s);
  EXPECT_LT(cTook, 50s);

  auto [a, aTook] = neverAnswers.get();
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.out.rfind("error: ", 0), 0u) << a.out;
  EXPECT_NE(a.out.find("timed out"), std::string::npos) << a.out;
  EXPECT_GE(aTook, 59s);
  EXPECT_LT(aTook, 150s);
  ::close(fd);
}

}  // namespace
}  // namespace e2e
