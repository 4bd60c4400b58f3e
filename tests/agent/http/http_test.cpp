// The local API on a real listener on loopback, asked by a real HTTP client:
// the route list, version, configuration, catalogue and cache replies, the
// control routes, the router's layers (exact method, trailing "/" redirect,
// 404, 413, recovery), and the connection handling (idle keep-alive clients,
// the connection cap, many clients at once, memory given back).
#include "agent/http/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent/config/config.h"
#include "agent/funcs/cpu_stat.h"
#include "agent/funcs/disk_stats.h"
#include "agent/funcs/store_fixture.h"
#include "agent/http/http_fixture.h"
#include "agent/http/relay.h"
#include "agent/http/reply.h"
#include "peers/zookeeper/loopback.h"
#include "quillon/log/log.h"
#include "quillon/utils/nameservice/ns_test_util.h"
#include "testing/log_capture.h"
#include "testing/proc_status.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Served;
namespace cfg = agent::config;

// The whole file as text; empty if it cannot be opened.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The example configuration with a known token and the given changes.
std::string exampleWith(const std::function<void(json&)>& change) {
  // The example configuration from the source tree with a token set that tests can search for in
  // replies.
  json c = json::parse(readText(AGENT_SOURCE_DIR "/etc/cfg.example.json"));
  c["transfer"]["token"] = "s3cr3tT0ken";
  change(c);
  return c.dump(2);
}

// Each test gets a temporary directory with a configuration written into it and loaded before the
// test runs.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    writeConfig([](json&) {});
    cfg::LoadConfig(configPath(), false);
  }
  std::string configPath() const { return (dir_ / "cfg.json").string(); }
  // Sets the log directory inside the temporary directory before the test's change, so a change
  // can still override it.
  void writeConfig(const std::function<void(json&)>& change) {
    std::string logdir = (dir_ / "log").string();
    std::ofstream(configPath()) << exampleWith([&](json& c) {
      c["log"]["logdir"] = logdir;
      change(c);
    });
  }

  // Declared before `dir_`, which `SetUp` fills from it.
  agenttest::TempDir tmp_{"http_test"};
  std::filesystem::path dir_;
};

// Records a failure and returns null when no response came; otherwise it requires 200 and the JSON
// content type before parsing.
json getJSON(httplib::Client& c, const std::string& path) {
  auto r = c.Get(path.c_str());
  EXPECT_TRUE(r) << path;
  if (!r) return nullptr;
  EXPECT_EQ(r->status, 200) << path;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
  return json::parse(r->body);
}

// `/api` is checked byte for byte; `/api/version` must give a 40-digit hex commit, the running
// status and the version, in that key order.
TEST_F(HttpTest, RouteListVersionAndCatalogue) {
  Served s(ApiRoutes());
  auto c = s.Client();
  auto r = c.Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // Compact, keys in ascending byte order, the descriptions byte for byte.
  EXPECT_EQ(r->body,
            "{\"/api/cache\":\"缓存查询\",\"/api/collect\":\"查看所有的监控项\",\"/api/config\":"
            "\"查看配置文件\",\"/api/metrics\":\"获取监控数据\",\"/api/reload\":\"重新加载配置\","
            "\"/api/stats\":\"查看统计信息\",\"/api/update\":\"上传监控数据\",\"/api/upload\":"
            "\"上传监控数据(新)\",\"/api/version\":\"查看版本信息\",\"/debug/pprof\":"
            "\"pprof性能检测\",\"/debug/transfer\":\"用于配置动态修改调试\",\"/debug/zk\":"
            "\"用于配置动态修改zk地址\"}");

  r = c.Get("/api/version");
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::regex_match(
      r->body,
      std::regex(R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.3\.10"\})")))
      << r->body;
  EXPECT_EQ(json::parse(r->body)["commitNo"], CommitNo());

  json collect = getJSON(c, "/api/collect");
  std::vector<std::string> groups;
  // nlohmann::json keeps object keys sorted, so this checks which groups exist, not their order in
  // the body.
  for (auto& [k, v] : collect.items()) groups.push_back(k);
  EXPECT_EQ(groups, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory",
                                              "net", "process", "self_monitor", "socket"}));
  ASSERT_TRUE(collect["cpu"].is_array());
  // Each cpu entry has three fields, one of them "NameCHN".
  EXPECT_EQ(collect["cpu"][0].size(), 3u);
  EXPECT_TRUE(collect["cpu"][0].contains("NameCHN"));
}

// Neither the token's value nor the word "token" may appear in the configuration reply.
TEST_F(HttpTest, ConfigShowsEverySectionAndNeverTheToken) {
  Served s(ApiRoutes());
  auto c = s.Client();
  auto r = c.Get("/api/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.find("s3cr3tT0ken"), std::string::npos);
  EXPECT_EQ(r->body.find("token"), std::string::npos);
  json got = json::parse(r->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  // Not sorted: the record's order, which is the file's.
  EXPECT_EQ(r->body.substr(0, 28), "{\"ip\":\"127.0.0.2\",\"zk\":\"\",\"p");
  // Apart from the removed token, the reply equals the file on disk.
  json file = json::parse(readText(configPath()));
  file["transfer"].erase("token");
  EXPECT_EQ(got, file);
}

// Fresh stores answer "{}" for disk and a pair of nulls for proc; the type is matched exactly, so
// a wrong case, a missing type or an empty one answers the text "No this Map" with 200.
TEST_F(HttpTest, CacheAnswersTheSampleStores) {
  Served s(ApiRoutes());
  auto c = s.Client();
  funcs::fixture::FreshStore disk(funcs::DiskStore());
  funcs::fixture::FreshStore cpu(funcs::CpuStore());
  EXPECT_EQ(c.Get("/api/cache?type=disk")->body, "{}");
  EXPECT_EQ(c.Get("/api/cache?type=proc")->body, "[null,null]");
  for (const char* q :
       {"/api/cache?type=Disk", "/api/cache", "/api/cache?type=", "/api/cache?type=PROC"}) {
    auto r = c.Get(q);
    ASSERT_TRUE(r) << q;
    EXPECT_EQ(r->status, 200) << q;
    EXPECT_EQ(r->body, "\"No this Map\"") << q;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }

  // After one CPU update, the first slot of the proc pair is filled and the second is still null.
  ASSERT_TRUE(funcs::UpdateCpuStat().ok());
  json proc = getJSON(c, "/api/cache?type=proc");
  ASSERT_EQ(proc.size(), 2u);
  EXPECT_TRUE(proc[1].is_null());
  EXPECT_TRUE(proc[0]["Cpus"]["cpu"].contains("Idle"));
  EXPECT_TRUE(proc[0].contains("ProcsRunning"));

  // Only checked when the host yields at least one disk.
  if (funcs::UpdateDiskStats().ok() && !funcs::GetDiskStats().empty()) {
    json disk = getJSON(c, "/api/cache?type=disk");
    auto& [name, pair] = *disk.items().begin();
    ASSERT_EQ(pair.size(), 2u) << name;
    EXPECT_EQ(pair[0]["Device"], name);
    EXPECT_TRUE(pair[1].is_null());
    // The timestamp must be RFC 3339 text, with optional fractional seconds and a Z or numeric
    // offset.
    EXPECT_TRUE(
        std::regex_match(pair[0]["TS"].get<std::string>(),
                         std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")))
        << pair[0]["TS"];
  }
}

// `/debug/transfer` sets the transfer name-service path and `/debug/zk` the zk address; each
// answers the value set as a JSON string.
TEST_F(HttpTest, DebugRoutesChangeTheRecord) {
  Served s(ApiRoutes());
  auto c = s.Client();
  auto r = c.Get("/debug/transfer?addr=/tessal3/other");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "\"/tessal3/other\"");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(getJSON(c, "/api/config")["transfer"]["ns"], "/tessal3/other");
  // The name list read at start-up is not rebuilt.
  EXPECT_EQ(cfg::Read([](const cfg::GlobalConfig& g) { return g.Heartbeat.Ns; }),
            "/tessal3/heartbeat");

  r = c.Get("/debug/zk?addr=127.0.0.1:2181,127.0.0.1:2182");
  EXPECT_EQ(r->body, "\"127.0.0.1:2181,127.0.0.1:2182\"");
  EXPECT_EQ(getJSON(c, "/api/config")["zk"], "127.0.0.1:2181,127.0.0.1:2182");
  // Without `addr` the zk address is set to "".
  r = c.Get("/debug/zk");
  EXPECT_EQ(r->body, "\"\"");
  EXPECT_EQ(cfg::Read([](const cfg::GlobalConfig& g) { return g.Zk; }), "");
  // A "?" inside the query is part of it.
  r = c.Get("/debug/zk?addr=127.0.0.1:2181?x?y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"127.0.0.1:2181?x?y\"");
  // A text that is no UTF-8 still answers a JSON string.
  r = c.Get("/debug/transfer?addr=%FF");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body), "\xEF\xBF\xBD");
}

// The ip is set as if start-up had resolved it; each case then rewrites the file and reloads it.
TEST_F(HttpTest, ReloadReadsTheFileAgain) {
  Served s(ApiRoutes());
  auto c = s.Client();
  agenttest::LogCapture logs;
  cfg::Write([](cfg::GlobalConfig& g) { g.Ip = "10.1.2.3"; });  // as start-up resolved it

  struct Case {
    std::string fileIp;
    std::string shown;
  };
  // A file ip that start-up would have resolved keeps the resolved one.
  for (const Case& k : {Case{"", "10.1.2.3"}, Case{"agent-host", "10.1.2.3"},
                        Case{"10.1.2", "10.1.2.3"}, Case{"192.168.7.8", "192.168.7.8"}}) {
    writeConfig([&](json& j) {
      j["ip"] = k.fileIp;
      j["log"]["loglevel"] = "WARN";
      j["package"]["size"] = 77;
    });
    auto r = c.Get("/api/reload");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    json shown = getJSON(c, "/api/config");
    EXPECT_EQ(shown["ip"], k.shown) << k.fileIp;
    EXPECT_EQ(shown["package"]["size"], 77);
    EXPECT_EQ(shown["log"]["loglevel"], "WARN");
    // Back to INFO, so the next round's line is written.
    quillon::log::SetLogLevel("INFO");
  }
  // Once per case, 4 in all, since the level is put back to INFO after each reload.
  EXPECT_EQ(
      logs.Count(quillon::log::kInfo, "[http][router] reload config,set the loglevel to WARN"), 4);

  // HEAD is no GET: 404, and nothing is reloaded.
  writeConfig([](json& j) { j["package"]["size"] = 5; });
  auto r = c.Head("/api/reload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(getJSON(c, "/api/config")["package"]["size"], 77);
}

// Routes match the exact method: POST, HEAD or PUT to a GET route answers 404, not 405, and the
// handler never runs; paths are case-sensitive.
TEST_F(HttpTest, MethodsRedirectsAndNotFound) {
  std::atomic<int> runs{0};
  auto routes = ApiRoutes();
  routes.push_back({"GET", "/test/count", [&](const Request&, Response& res) {
                      ++runs;
                      ReplyText(res, "counted");
                    }});
  Served s(routes);
  auto c = s.Client();
  c.set_follow_location(false);

  EXPECT_EQ(c.Post("/api/stats", "", "text/plain")->status, 404);
  EXPECT_EQ(c.Post("/api/version", "x", "text/plain")->status, 404);
  EXPECT_EQ(c.Head("/test/count")->status, 404);
  EXPECT_EQ(c.Post("/test/count", "", "text/plain")->status, 404);
  EXPECT_EQ(c.Put("/test/count", "", "text/plain")->status, 404);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(c.Get("/test/count")->body, "counted");
  EXPECT_EQ(runs.load(), 1);

  auto r = c.Get("/nothing/here");
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found");
  EXPECT_EQ(c.Get("/API")->status, 404);

  struct Redirect {
    const char* from;
    const char* to;
  };
  // A trailing "/" is removed, or added for `/debug/pprof`, with 301, and the query is carried
  // over as is, extra "?" included.
  for (auto [from, to] :
       {Redirect{"/api/version/", "/api/version"}, Redirect{"/debug/pprof", "/debug/pprof/"},
        Redirect{"/api/cache/?type=disk", "/api/cache?type=disk"},
        Redirect{"/api/cache/?type=disk?x=?", "/api/cache?type=disk?x=?"}}) {
    r = c.Get(from);
    ASSERT_TRUE(r) << from;
    EXPECT_EQ(r->status, 301) << from;
    EXPECT_EQ(r->get_header_value("Location"), to) << from;
  }
  // A redirect only leads to a route of the same method.
  EXPECT_EQ(c.Post("/api/version/", "", "text/plain")->status, 404);
  // Followed, the redirect reaches the route's JSON reply.
  c.set_follow_location(true);
  EXPECT_EQ(getJSON(c, "/api/version/")["status"], "running");
}

// A handler that writes a reply and then throws still answers 500 with an empty body, and the same
// keep-alive connection serves the next request.
TEST_F(HttpTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  auto routes = ApiRoutes();
  routes.push_back({"GET", "/test/throw", [](const Request&, Response& res) {
                      ReplyText(res, "half written");
                      throw std::runtime_error("handler broke");
                    }});
  Served s(routes);
  auto c = s.Client();  // one keep-alive connection for both requests
  c.set_keep_alive(true);
  auto r = c.Get("/test/throw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  // The exception's text is not exposed in a header.
  EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
  r = c.Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

using test::RoundTrip;

// A declared length over `kMaxBodyBytes` gets 413 from the header alone, and a malformed length
// gets 400.
TEST_F(HttpTest, OversizedBodiesAreRefusedUnread) {
  auto routes = ApiRoutes();
  routes.push_back({"POST", "/test/echo", [](const Request& req, Response& res) {
                      ReplyText(res, std::to_string(req.body.size()));
                    }});
  Served s(routes);
  int fd = peers::DialLoopback(s.port());
  ASSERT_GE(fd, 0);
  // Only the header is sent: the answer comes without the body being read.
  std::string got = RoundTrip(fd, "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  ::close(fd);
  fd = peers::DialLoopback(s.port());
  ASSERT_GE(fd, 0);
  got = RoundTrip(fd, "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  ::close(fd);

  auto c = s.Client();
  std::string body(1 << 20, 'x');
  auto r = c.Post("/test/echo", body, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(body.size()));
  // A body past the limit whose length was given is answered with 413 too
  // (and the client reads that answer although the body was not read).
  std::string big(kMaxBodyBytes + 1024, 'y');
  // The client sends the whole body, but the server answers 413 without passing it to the handler.
  r = c.Post("/test/echo", big, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// A body whose size is not given ahead (chunks) or not the size on the wire
// (compressed) is held to the limit while it is read, on the local API's
// routes, the relay's and any other.
TEST_F(HttpTest, BodiesOfAnyFramingAreRefusedOnceTheyPassTheLimit) {
  std::atomic<int> runs{0};
  auto routes = ApiRoutes();
  routes.push_back({"POST", "/test/echo", [&](const Request& req, Response& res) {
                      ++runs;
                      ReplyText(res, std::to_string(req.body.size()));
                    }});
  Served s(routes);
  // The relay's own listener on a free port, served on a thread and stopped at the end of the
  // test.
  Listener relay;
  router4BareMetal(relay);
  auto relayPort = relay.Bind("127.0.0.1", 0);
  ASSERT_TRUE(relayPort.ok());
  std::thread relayServing([&] { (void)relay.Serve(); });

  // Never ended: the refusal comes while the client is still sending.
  for (auto [port, path] : {std::pair{s.port(), "/test/echo"}, std::pair{s.port(), "/api/update"},
                            std::pair{*relayPort, "/upload"}}) {
    // 3 × `kMaxBodyBytes` is offered in 1 MiB chunks that never end; each route must answer 413
    // with its text while the body is still arriving.
    std::string got = test::PostUnendingChunkedBody(port, path, 3 * kMaxBodyBytes);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << path << ": " << got.substr(0, 200);
    EXPECT_NE(got.find("\r\n\r\nrequest body too large"), std::string::npos) << path;
  }
  // None of the refused bodies reached the test handler.
  EXPECT_EQ(runs.load(), 0);

  auto c = s.Client();
  // Chunks within the limit are read whole.
  std::string body(3 << 20, 'x');
  // 3 MiB is sent in chunks of up to 1 MiB and then ended; it must arrive whole.
  auto r = c.Post(
      "/test/echo",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 1 << 20));
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(body.size()));
  EXPECT_EQ(runs.load(), 1);

  // A gzip body of a few kilobytes that decodes past the limit.
  z_stream z{};
  // Window bits 15 + 16 give a gzip wrapper rather than a bare zlib stream.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '0'), packed(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  // Feeds `kMaxBodyBytes / 1 MiB + 2` MiB of '0', so the decoded size passes the limit by at least
  // 1 MiB; with an 8 MiB limit that would be 10 rounds. Zeros pack so small that the 1 MiB output
  // buffer is never filled.
  for (size_t i = 0; i < kMaxBodyBytes / zeros.size() + 2; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    ASSERT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
  }
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  packed.resize(z.total_out);
  deflateEnd(&z);
  httplib::Headers gzip = {{"Content-Encoding", "gzip"}};
  r = c.Post("/test/echo", gzip, packed, "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The handler still ran only once: the gzip body was refused while being decoded.
  EXPECT_EQ(runs.load(), 1);

  relay.Stop();
  relayServing.join();
}

// 50 open connections, half kept alive after one request and half silent, must not stop a new
// client or a kept connection from being served.
TEST_F(HttpTest, IdleKeepAliveClientsDoNotStarveTheApi) {
  Served s(ApiRoutes());
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    int fd = peers::DialLoopback(s.port());
    ASSERT_GE(fd, 0);
    // Half ask once and keep the connection, half never say a word.
    if (i % 2 == 0) {
      std::string got = RoundTrip(fd, "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(got.find("\"status\":\"running\""), std::string::npos) << got;
    }
    idle.push_back(fd);
  }
  // Waits until the server counts all 50 connections, so the new request really comes while they
  // are held.
  ASSERT_TRUE(nstest::WaitUntil([&] { return s.listener().ActiveConnections() == 50; }));
  auto c = s.Client();
  auto r = c.Get("/api");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The kept connections still serve.
  std::string got = RoundTrip(idle[0], "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("\"status\":\"running\""), std::string::npos) << got;
  for (int fd : idle) ::close(fd);
}

// With a cap of 4, a new client takes the place of the connection idle longest; when all 4 are
// inside a request, a new one gets 503 at once.
TEST_F(HttpTest, AtTheCapTheIdlestConnectionMakesRoom) {
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  auto routes = ApiRoutes();
  routes.push_back({"GET", "/test/hold", [&](const Request&, Response& res) {
                      ++holding;
                      while (!release) std::this_thread::sleep_for(1ms);
                      ReplyText(res, "held");
                    }});
  Served s(routes, 4);
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";

  // Four kept-alive connections, idle since their requests in this order.
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(peers::DialLoopback(s.port()));
    ASSERT_NE(RoundTrip(kept.back(), version).find("\"status\":\"running\""), std::string::npos);
  }
  ASSERT_TRUE(nstest::WaitUntil([&] { return s.listener().ActiveConnections() == 4; }));
  // A new client is served; the connection idle longest was closed for it.
  std::vector<httplib::Client> fresh;
  for (int i = 0; i < 2; ++i) {
    fresh.push_back(s.Client());
    fresh.back().set_keep_alive(true);  // stays, so that the next one needs a place too
    auto r = fresh.back().Get("/api");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    // The connection idle longest, kept[i], becomes readable, and `recv` returning 0 shows the
    // server closed it.
    ASSERT_TRUE(peers::WaitReadable(kept[i], 30s));
    char b;
    EXPECT_EQ(::recv(kept[i], &b, 1, 0), 0) << i;
  }
  // kept[2] was not needed yet and still serves.
  EXPECT_NE(RoundTrip(kept[2], version).find("\"status\":\"running\""), std::string::npos);
  for (int fd : kept) ::close(fd);
  fresh.clear();
  ASSERT_TRUE(nstest::WaitUntil([&] { return s.listener().ActiveConnections() == 0; }));

  // Every place inside a request: a new client gets 503 at once.
  std::vector<int> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(peers::DialLoopback(s.port()));
    const std::string hold = "GET /test/hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(busy.back(), hold.data(), hold.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hold.size()));
  }
  // All four requests are held inside the handler before the extra client connects.
  ASSERT_TRUE(nstest::WaitUntil([&] { return holding.load() == 4; }));
  int extra = peers::DialLoopback(s.port());
  std::string got = RoundTrip(extra, version);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), kBusyText);
  ::close(extra);
  // Releasing the handlers lets each held request finish with its "held" reply.
  release = true;
  for (int fd : busy) {
    EXPECT_NE(test::ReadReply(fd).find("held"), std::string::npos);
    ::close(fd);
  }
}

// The memory of large requests goes back to the system once they are
// answered (the allocator would otherwise keep it, and after one large
// buffer keep the next ones too).
TEST_F(HttpTest, LargeRequestsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  auto routes = ApiRoutes();
  routes.push_back({"POST", "/test/echo", [](const Request& req, Response& res) {
                      ReplyText(res, std::to_string(req.body.size()));
                    }});
  Served s(routes);
  const std::string mib(1 << 20, 'x');
  const std::string filler = std::string(7000, 'f') + "\r\n";
  {
    // A first request before measuring, so allocations made on first use are not counted against
    // the large requests.
    int warm = peers::DialLoopback(s.port());
    ASSERT_NE(RoundTrip(warm, "GET /api HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"),
              std::string::npos);
    ::close(warm);
  }
  auto send = [](int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  };
  // The test process's resident memory in MiB before the large requests.
  const int64_t start = agenttest::VmRssMiB(::getpid());

  // Three requests with 24 MiB bodies, each sent in 1 MiB writes.
  for (int i = 0; i < 3; ++i) {
    int fd = peers::DialLoopback(s.port());
    ASSERT_TRUE(send(fd, "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(24 * mib.size()) + "\r\n\r\n"));
    for (int k = 0; k < 24; ++k) ASSERT_TRUE(send(fd, mib));
    EXPECT_NE(test::ReadReply(fd).find(std::to_string(24 * mib.size())), std::string::npos);
    ::close(fd);
  }
  // Waits until every connection is gone, so its memory can have been freed before measuring.
  ASSERT_TRUE(nstest::WaitUntil([&] { return s.listener().ActiveConnections() == 0; }));
  const int64_t afterBodies = agenttest::VmRssMiB(::getpid());

  int fd = peers::DialLoopback(s.port());
  ASSERT_TRUE(send(fd, "GET /api/version HTTP/1.1\r\nHost: x\r\n"));
  // About 64 MiB of headers. The step is a little larger than `filler`, so `sent / filler.size()`
  // rises by at least one per line and every header name is distinct.
  for (size_t sent = 0; sent < (64u << 20); sent += filler.size() + 16) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Filler-%06zu: ", sent / filler.size());
    ASSERT_TRUE(send(fd, name + filler));
  }
  ASSERT_TRUE(send(fd, "\r\n"));
  EXPECT_NE(test::ReadReply(fd).find("\"status\":\"running\""), std::string::npos);
  ::close(fd);
  ASSERT_TRUE(nstest::WaitUntil([&] { return s.listener().ActiveConnections() == 0; }));
  const int64_t afterHeaders = agenttest::VmRssMiB(::getpid());

  // Both resident sizes must stay within 16 MiB of the starting one.
  EXPECT_LE(afterBodies, start + 16) << "MiB at the start: " << start;
  EXPECT_LE(afterHeaders, start + 16) << "MiB at the start: " << start;
}

// 100 clients at once, alternating between two routes; each answer must equal the reference body
// taken beforehand, so no reply is cut or mixed with another.
TEST_F(HttpTest, ManyClientsAtOnceGetWholeUnmixedObjects) {
  Served s(ApiRoutes());
  std::string apiBody = s.Client().Get("/api")->body;
  std::string versionBody = s.Client().Get("/api/version")->body;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 100; ++i) {
    const char* path = i % 2 == 0 ? "/api" : "/api/version";
    answers.push_back(std::async(std::launch::async, [&s, path] {
      auto c = s.Client();
      auto r = c.Get(path);
      return r && r->status == 200 ? r->body : std::string("failed");
    }));
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(answers[i].get(), i % 2 == 0 ? apiBody : versionBody) << i;
  }
}

// Binding a second listener to a port already in use fails with a "listen tcp ...: bind: Address
// already in use" message.
TEST_F(HttpTest, ASecondListenerOnATakenAddressFails) {
  Served first(ApiRoutes());
  Listener second;
  Mount(second, ApiRoutes());
  auto bound = second.Bind("127.0.0.1", first.port());
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                         ": bind: Address already in use");
}

}  // namespace
}  // namespace agent::http
