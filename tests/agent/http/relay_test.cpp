// The bare-metal relay's routes, mounted on a loopback listener (never on
// the relay's own private address), with the back-end test peer as transfer
// service and the HeartBeater test peer as heartbeat service.
#include "agent/http/relay.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/rpc_test_env.h"
#include "agent/grpc/upload_result.h"
#include "agent/http/ingest.h"
#include "agent/http/server.h"
#include "peers/backend/backend_peer.h"
#include "peers/heartbeat/heartbeat_peer.h"
#include "peers/zookeeper/loopback.h"
#include "tessal3/tessal3.pb.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using peers::BackendPeer;
using peers::HeartbeatPeer;
using Answer = HeartbeatPeer::Answer;
using rpctest::LogCapture;

// Matches a lowercase version-4 UUID in full: groups of 8, 4, 4, 4 and 12 hex digits, the third
// group starting with 4 and the fourth with one of 8, 9, a or b. It is used with regex_match to
// check the session identifier the relay sends when the batch carries none.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The relay's router on 127.0.0.1 at a free port.
class Relay {
 public:
  // Mounts the bare-metal routes, binds loopback with port 0 so the system picks a free port, and
  // serves on its own thread. If Bind fails, port_ stays 0, which the fixture's ASSERT_GT catches
  // before any request is made.
  Relay() {
    router4BareMetal(srv_);
    auto bound = srv_.Bind("127.0.0.1", 0);
    if (bound.ok()) port_ = *bound;
    thread_ = std::thread([this] { (void)srv_.Serve(); });  // ends with Stop
  }
  ~Relay() {
    // Serve returns only after Stop, so Stop must come before the join or the destructor would
    // wait forever.
    srv_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Declared before thread_, so the listener is built before the serving lambda that uses it
  // starts.
  Listener srv_;
  int port_ = 0;
  std::thread thread_;
};

struct Reply {
  // Any real HTTP answer has a positive code, so -1 tells "no connection or timeout" apart from an
  // answer such as 404.
  int status = -1;  // -1: no answer
  std::string body, type;
};

// Makes a fresh client, and so a fresh connection, for each call. The 120 s timeouts let slow peer
// answers through instead of failing early.
Reply call(int port, const std::string& method, const std::string& path,
           const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120, 0);
  cli.set_write_timeout(120, 0);
  // Only GET and HEAD are recognised; any other method string is sent as a POST with a JSON
  // content type.
  httplib::Result r = method == "GET"    ? cli.Get(path.c_str())
                      : method == "HEAD" ? cli.Head(path.c_str())
                                         : cli.Post(path.c_str(), body, "application/json");
  // A failed Result gives the default Reply, whose status is -1.
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

// Compared as the whole header value, so the charset part must match exactly.
constexpr char kJson[] = "application/json; charset=utf-8";
// Placed in every batch(); UploadChecks checks that this text never shows up in the captured logs,
// even though the failure lines include the data.
constexpr char kToken[] = "M1n1H0stTk";

// A batch as a bare-metal host sends it: its own Ip, session and token.
std::string batch(const std::string& values, const std::string& extra = "") {
  // extra goes after the array's closing bracket and before the final brace, so it must start with
  // a comma. For example, batch("") yields ...,"MetricValues":[]}.
  return R"({"SessionId":"s-1","Ip":"192.168.101.7","Token":")" + std::string(kToken) +
         R"(","MetricValues":[)" + values + "]" + extra + "}";
}
// The strings are spliced in raw, without escaping, so a caller writes "h\\nx" to get the JSON
// escape \n. Value is always 1.5. Each value holds exactly one '{', which UploadChecks relies on
// to count Total.
std::string value(const std::string& metric, const std::string& endpoint, int64_t ts = 1700000000,
                  const std::string& tags = "") {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":1.5,"Timestamp":)" + std::to_string(ts) + "}";
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing the heartbeat connection cache first keeps a connection left over from an earlier
    // test's peer, already stopped, from being used.
    rpctest::EmptyPool(rpc::HbsGrpcCache());
    transfer = BackendPeer::Start();
    hbs = HeartbeatPeer::Start();
    // Both peers are dereferenced below, so a peer that failed to start must end the test here.
    ASSERT_TRUE(transfer && hbs);
    rpctest::SetTransfer(transfer->address(), 5);
    config::Write([](config::GlobalConfig& c) {
      c.Heartbeat.Timeout = 5;
      c.Transfer.Gray = "/test/gray";  // set, but the relay never sends gray copies
    });
    // The relay finds its heartbeat service through the "heartbeatns" instances, which point at
    // hbs. NoHeartbeatInstance empties this list to reach the path with no instance.
    rpctest::SetInstances("heartbeatns", {hbs->address()});
    rpctest::SetInstances("transfergray", {transfer->address()});
    // A port of 0 means the Relay's Bind failed.
    ASSERT_GT(relay.port(), 0);
  }
  void TearDown() override {
    // Only Gray is reset here. The Ip that HostAnswersTheConfiguredIpAndFollowsAChange writes is
    // not restored.
    config::Write([](config::GlobalConfig& c) { c.Transfer.Gray = ""; });
  }
  Reply post(const std::string& path, const std::string& body) {
    return call(relay.port(), "POST", path, body);
  }

  std::unique_ptr<BackendPeer> transfer;
  std::unique_ptr<HeartbeatPeer> hbs;
  // Declared after the peers, so the relay is destroyed, and stops serving, before the peers it
  // calls go away.
  Relay relay;
  // Logs accumulate for the whole test, so each check counts matches relative to an earlier count
  // or to a message unique to that step.
  LogCapture logs;
};

TEST_F(RelayTest, HostAnswersTheConfiguredIpAndFollowsAChange) {
  Reply r = call(relay.port(), "GET", "/host");
  EXPECT_EQ(r.status, 200);
  // The body is a JSON string, quotes included, not bare text.
  EXPECT_EQ(r.body, R"("10.1.2.3")");
  EXPECT_EQ(r.type, kJson);
  config::Write([](config::GlobalConfig& c) { c.Ip = "10.7.7.7"; });
  EXPECT_EQ(call(relay.port(), "GET", "/host").body, R"("10.7.7.7")");
  ASSERT_EQ(post("/heartbeat", "{}").status, 200);
  auto reqs = hbs->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "10.7.7.7-mini");
}

// Methods are matched exactly: POST or HEAD on /host gets 404, not 405. The trailing slash on
// /host/ gets a 301 redirect instead. A CallCount of 0 shows that the refused /api/upload never
// reached the transfer service.
TEST_F(RelayTest, RouterLayers) {
  // The profiling routes are there, the local API's routes are not.
  EXPECT_EQ(call(relay.port(), "GET", "/debug/pprof/cmdline").status, 200);
  EXPECT_EQ(call(relay.port(), "GET", "/api/version").status, 404);
  EXPECT_EQ(call(relay.port(), "POST", "/api/upload", batch(value("a.b.c", "h"))).status, 404);
  // The exact method.
  EXPECT_EQ(call(relay.port(), "POST", "/host", "{}").status, 404);
  EXPECT_EQ(call(relay.port(), "HEAD", "/host").status, 404);
  EXPECT_EQ(call(relay.port(), "GET", "/upload").status, 404);
  EXPECT_EQ(call(relay.port(), "GET", "/host/").status, 301);
  EXPECT_EQ(transfer->CallCount(), 0u);
}

// The failure counter is read before the upload and must be unchanged after a successful one.
TEST_F(RelayTest, UploadSendsUnderTheAgentsIdentity) {
  int64_t failed = ThirdPartFailedNum.load();
  // A capital letter in the name and tags that "/api/upload" would refuse:
  // relayed, the transfer service decides.
  Reply r = post("/upload", batch(value("sys.host.cpu", "h1") + "," +
                                  value("Sys.Host.Cpu", "h2", 1700000001, "ab")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.type, kJson);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":2})");
  auto sent = transfer->Updates();
  ASSERT_EQ(sent.size(), 1u);
  // The host's own Ip is replaced by the configured Ip plus "-minihost". SessionId, token and
  // values pass through unchanged.
  EXPECT_EQ(sent[0].ip(), "10.1.2.3-minihost");
  EXPECT_EQ(sent[0].sessionid(), "s-1");
  EXPECT_EQ(sent[0].token(), kToken);
  ASSERT_EQ(sent[0].metricvalues_size(), 2);
  EXPECT_EQ(sent[0].metricvalues(1).metric(), "Sys.Host.Cpu");
  EXPECT_EQ(sent[0].metricvalues(1).tags(), "ab");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed);

  // Without Ip and SessionId: the identity all the same, a fresh request
  // identifier on the wire, the empty text in the reply.
  transfer->Clear();
  // With no SessionId, the reply echoes "" while the request on the wire gets a fresh version-4
  // UUID.
  r = post("/upload", R"({"Token":"x","MetricValues":[)" + value("a.b.c", "h") + "]}");
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  sent = transfer->Updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ip(), "10.1.2.3-minihost");
  EXPECT_TRUE(std::regex_match(sent[0].sessionid(), kUuid4)) << sent[0].sessionid();
}

// Only timestamp failures raise the counter. The "bar" case shows that the endpoint check reports
// first, even though the metric name is one that /api/upload would refuse. The last case shows
// that one bad value after a good one fails the whole batch.
TEST_F(RelayTest, UploadChecks) {
  struct Case {
    const char* name;
    std::string values;
    std::string message;
    int code;
    int counted;  // added to ThirdPartFailedNum
  } cases[] = {
      {"empty metric", value("", "h"), "metric or endpoint is null", rpc::EmptyParames, 0},
      {"empty endpoint", value("a.b.c", ""), "metric or endpoint is null", rpc::EmptyParames, 0},
      {"null value", "null", "metric or endpoint is null", rpc::EmptyParames, 0},
      {"line feed", value("a.b.c", "h\\nx"), "Endpoint contains invalid character, /n or |",
       rpc::InvalidEndpoint, 0},
      {"bar before a bad name", value("A-b", "h|x"), "Endpoint contains invalid character, /n or |",
       rpc::InvalidEndpoint, 0},
      {"time stamp 0", value("a.b.c", "h", 0), "timestamp invalid, less than or equal zero",
       rpc::InvalidTimeStamp, 1},
      {"negative time stamp after a good value",
       value("a.b.c", "h") + "," + value("a.b.c", "h", -5),
       "timestamp invalid, less than or equal zero", rpc::InvalidTimeStamp, 1},
  };
  for (const Case& c : cases) {
    int64_t failed = ThirdPartFailedNum.load();
    size_t lines = logs.Matching("check data failed").size();
    Reply r = post("/upload", batch(c.values));
    // Total is the number of values in the batch, counted by '{'. For example, the
    // negative-timestamp case holds two braces, so Total is 2. The bare "null" element counts as
    // 1.
    int total = c.values == "null"
                    ? 1
                    : static_cast<int>(std::count(c.values.begin(), c.values.end(), '{'));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, R"({"Message":")" + c.message + R"(","RetCode":)" + std::to_string(c.code) +
                          R"(,"SessionId":"s-1","Total":)" + std::to_string(total) + "}")
        << c.name;
    EXPECT_EQ(ThirdPartFailedNum.load(), failed + c.counted) << c.name;
    auto found = logs.Matching("check data failed");
    // Each failure writes exactly one log line, carrying the SessionId and the message.
    ASSERT_EQ(found.size(), lines + 1) << c.name;
    EXPECT_NE(found.back().find("[http][Upload4MiniHost]s-1, check data failed, " + c.message +
                                ", data: "),
              std::string::npos)
        << found.back();
  }
  // No failed check reached the transfer service, and the token never appears in the logs.
  EXPECT_EQ(transfer->CallCount(), 0u);
  EXPECT_EQ(logs.All().find(kToken), std::string::npos);
}

TEST_F(RelayTest, UploadRelayFailures) {
  // No token: the relay's own upload result, counted.
  int64_t failed = ThirdPartFailedNum.load();
  Reply r = post("/upload", R"({"SessionId":"s-2","MetricValues":[)" + value("a.b.c", "h") + "]}");
  EXPECT_EQ(r.status, 400);
  // Relay failures add a "Valid" field, which check failures and successes leave out.
  EXPECT_EQ(r.body, R"({"Message":"Third part request token is empty","RetCode":110107,)"
                    R"("SessionId":"s-2","Total":1,"Valid":0})");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
  EXPECT_EQ(logs.Matching("[Upload4MiniHost]s-2, 10.1.2.3-minihost ThirdPartUpload failed, err: "
                          "Third part request token is empty")
                .size(),
            1u)
      << logs.All();

  // The transfer service refuses every value.
  transfer->SetInvalid(BackendPeer::kAllInvalid);
  // Refusing every value gives 400 and raises the counter once more. Updates showing one batch
  // proves the refusal came from the service after a single send.
  r = post("/upload", batch(value("a.b.c", "h") + "," + value("a.b.d", "h")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Invalid":2,"Message":"points total:2,invalid num:2","RetCode":110109,)"
                    R"("SessionId":"s-1","Total":2,"Valid":0})");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 2);
  EXPECT_EQ(transfer->Updates().size(), 1u);

  // Some refused: a success.
  transfer->SetInvalid(1);
  r = post("/upload", batch(value("a.b.c", "h") + "," + value("a.b.d", "h")));
  // A partial refusal counts as success: status 200 and no change to the counter.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 2);
}

// The bodies are empty text, non-JSON, a JSON array, and an object whose fields have the wrong
// types. Each gets the same 400 body on all three routes and is not counted as a failure.
TEST_F(RelayTest, BodiesThatAreNotTheExpectedJson) {
  for (const char* path : {"/upload", "/heartbeat", "/process"}) {
    for (const char* body : {"", "not json", "[]", R"({"Count":"7","MetricValues":{},"Ip":5})"}) {
      int64_t failed = ThirdPartFailedNum.load();
      Reply r = post(path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})")
          << path << " " << body;
      EXPECT_EQ(ThirdPartFailedNum.load(), failed) << path;
    }
    std::string tag = std::string(path) == "/upload"      ? "Upload4MiniHost"
                      : std::string(path) == "/heartbeat" ? "Heartbeat4MiniHost"
                                                          : "ProcessCollectTask4MiniHost";
    // Four bodies per route give four log lines. Each route logs under its own tag, so the counts
    // do not mix across the loop.
    EXPECT_EQ(logs.Matching("[http][" + tag + "] Invalid data Format: ").size(), 4u) << tag;
  }
  EXPECT_EQ(transfer->CallCount(), 0u);
  EXPECT_EQ(hbs->Calls().size(), 0u);
}

// Only the count is taken from the body. The timestamp is not passed on, unknown fields are
// ignored, the Ip becomes the configured one with "-mini", and an empty object gives a count of 0.
TEST_F(RelayTest, HeartbeatReportsTheCountAndPassesNothingOn) {
  Reply r = post("/heartbeat", R"({"count":7,"Ip":"192.168.101.7","TimeStamp":5,"Other":[1]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0})");
  EXPECT_EQ(post("/heartbeat", "{}").body, R"({"Message":"ok","RetCode":0})");
  auto reqs = hbs->Requests<tessal3::HeartbeatAliveRequest>(HeartbeatPeer::kHeartbeatAlive);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].ip(), "10.1.2.3-mini");
  EXPECT_EQ(reqs[0].count(), 7);
  EXPECT_NE(reqs[0].timestamp(), 5);
  EXPECT_EQ(reqs[1].count(), 0);

  // A heartbeat RPC failure reuses the "Invalid data Format" text with RetCode 110114, unlike the
  // parse error's 110102, and writes one error line.
  hbs->Script(HeartbeatPeer::kHeartbeatAlive, {Answer::Fail()});
  r = post("/heartbeat", R"({"Count":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110114})");
  EXPECT_EQ(logs.Matching("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: rpc error: "
                          "code = Unavailable desc = heartbeat peer unavailable")
                .size(),
            1u)
      << logs.All();
}

// The scripted answer also carries a script item and a session identifier, and the reply leaves
// both out.
TEST_F(RelayTest, ProcessAnswersOnlyPortsAndProcesses) {
  tessal3::MonitorItemsResponse items;
  auto* item = items.add_monitoritems();
  item->set_scriptname("secret_plugin.sh");
  auto* p = items.add_monitorprocesses();
  p->set_processname("nginx <master>");
  p->set_processtype(1);
  items.add_monitorprocesses()->set_processname("sshd");
  items.add_monitorports(22);
  // 4294967295 is the largest unsigned 32-bit value; the reply must keep it whole.
  items.add_monitorports(4294967295u);
  items.set_sessionid("rsp-1");
  hbs->Script(HeartbeatPeer::kMonitorItems, {Answer::Respond(items)});

  Reply r = post("/process", R"({"Ip":"192.168.101.7","SessionId":"x","AgentVersion":"1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","Port":[22,4294967295],"Process":[{"ProcessName":"nginx )"
                    R"(\u003cmaster\u003e","ProcessType":1},{"ProcessName":"sshd"}],"RetCode":0})");
  auto reqs = hbs->Requests<tessal3::MonitorItemsRequest>(HeartbeatPeer::kMonitorItems);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "10.1.2.3-mini");

  // Nothing to watch: both null.
  r = post("/process", "{}");
  // Empty port and process lists are written as null, not as [].
  EXPECT_EQ(r.body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");

  hbs->Script(HeartbeatPeer::kMonitorItems, {Answer::Fail()});
  r = post("/process", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110114})");
  EXPECT_EQ(
      logs.Matching("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: ").size(),
      1u);
}

// The request body is never read, so even broken JSON gets 200. The request goes out with ip
// "minihost", not the configured Ip, and the service's whole answer is wrapped in DataSet with
// unset fields left out.
TEST_F(RelayTest, KlogAnswersTheWholeRuleList) {
  tessal3::KernelLogConfResponse rules;
  auto* k = rules.add_klogconfs();
  k->set_id(3);
  k->set_name("oom");
  k->set_content("Out of memory");
  k->set_modifytime(1700000000);
  k->set_shortname("oom_kill");
  rules.add_klogconfs()->set_name("bare");
  rules.set_sessionid("rsp-2");
  hbs->Script(HeartbeatPeer::kKernelLogConf, {Answer::Respond(rules)});

  Reply r = post("/klog", "this is not JSON at all {");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"DataSet":{"KlogConfs":[{"Id":3,"Name":"oom","Content":"Out of memory",)"
                    R"("ModifyTime":1700000000,"ShortName":"oom_kill"},{"Name":"bare"}],)"
                    R"("SessionId":"rsp-2"},"Message":"ok","RetCode":0})");
  auto reqs = hbs->Requests<tessal3::KernelLogConfRequest>(HeartbeatPeer::kKernelLogConf);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].ip(), "minihost");

  // No rules: the answer as it stands (here only its session).
  tessal3::KernelLogConfResponse none;
  none.set_sessionid("rsp-3");
  hbs->Script(HeartbeatPeer::kKernelLogConf, {Answer::Respond(none)});
  r = post("/klog", "");
  EXPECT_EQ(r.status, 200);
  // With no rules, KlogConfs is absent rather than an empty list.
  EXPECT_EQ(r.body, R"({"DataSet":{"SessionId":"rsp-3"},"Message":"ok","RetCode":0})");

  hbs->Script(HeartbeatPeer::kKernelLogConf, {Answer::Fail()});
  r = post("/klog", "{}");
  EXPECT_EQ(r.status, 400);
  // Klog errors use their own message and code, different from the heartbeat and process errors.
  EXPECT_EQ(r.body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_EQ(logs.Matching("[http][KLogConfMiniHost] get raw data error: rpc error:").size(), 1u);
}

// With no instance, heartbeat and process answer as they do for an RPC failure, klog gives its
// error, and no call reaches hbs.
TEST_F(RelayTest, NoHeartbeatInstance) {
  rpctest::SetInstances("heartbeatns", {});
  for (const char* path : {"/heartbeat", "/process"}) {
    Reply r = post(path, "{}");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110114})") << path;
  }
  EXPECT_EQ(post("/klog", "").body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_EQ(hbs->Calls().size(), 0u);
}

// Requests from many hosts at once each get their own, complete reply.
TEST_F(RelayTest, ParallelRequests) {
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      std::string sid = "p-" + std::to_string(i);
      Reply r = post("/upload", R"({"SessionId":")" + sid + R"(","Token":"t","MetricValues":[)" +
                                    value("a.b.c", "h" + std::to_string(i)) + "]}");
      if (r.body == R"({"Message":"ok","RetCode":0,"SessionId":")" + sid + R"(","Total":1})")
        ++good;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 16);
  // One update per request shows that no batches were merged or lost.
  EXPECT_EQ(transfer->Updates().size(), 16u);
}

// The listener itself is never started on its private address here: only
// the outcomes that bind nothing.
TEST(BareMetalListener, RefusesToStartWithoutItsAddress) {
  // A disabled server returns its error before logging anything. Port 70000 is above 65535 and is
  // refused before any bind, with a single log line naming the fixed address.
  LogCapture logs;
  config::Write([](config::GlobalConfig& c) {
    c.Http.Enabled = false;
    c.Http.ListenPort = 1988;
  });
  EXPECT_EQ(startHttp4BareMetal().message(), "http server is unavailable");
  EXPECT_TRUE(logs.Matching("startHttp4BareMetal").empty());

  config::Write([](config::GlobalConfig& c) {
    c.Http.Enabled = true;
    c.Http.ListenPort = 70000;
  });
  common::Error err = startHttp4BareMetal();
  EXPECT_EQ(err.message(), "listen tcp 192.168.101.1:70000: address 70000: invalid port");
  EXPECT_EQ(
      logs.Matching("[http][startHttp4BareMetal] http server listen 192.168.101.1:70000 "
                    "failed, err: listen tcp 192.168.101.1:70000: address 70000: invalid port")
          .size(),
      1u)
      << logs.All();
  // Enabled is switched back off for later tests; ListenPort is left at 70000.
  config::Write([](config::GlobalConfig& c) { c.Http.Enabled = false; });
}

// The relay's listener closes a kept-alive connection that stays idle
// (600 s there; a short limit here), while the local API's never does.
TEST(BareMetalListener, IdleLimitClosesQuietConnections) {
  Listener srv;
  // Built by hand, not through Relay, so the idle limit can be set before the routes are mounted
  // and serving starts.
  srv.SetIdleLimit(300ms);
  router4BareMetal(srv);
  auto bound = srv.Bind("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok());
  std::thread serving([&] { (void)srv.Serve(); });  // ends with Stop

  int fd = peers::DialLoopback(*bound);
  ASSERT_GE(fd, 0);
  std::string req = "GET /host HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // The answer, then the end of the connection once it has been quiet.
  auto answered = std::chrono::steady_clock::time_point::max();
  for (;;) {
    // Each wait is capped at 60 s, so a server that never closes the connection fails the test
    // instead of hanging it.
    ASSERT_TRUE(peers::WaitReadable(fd, 60s));
    ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 means the server closed the connection, which ends the loop; a negative value, an error,
    // ends it too.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (answered == std::chrono::steady_clock::time_point::max())
      answered = std::chrono::steady_clock::now();
  }
  // 250 ms rather than 300 ms leaves room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 250ms);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  ::close(fd);
  // Stop before join, since Serve returns only after Stop.
  srv.Stop();
  serving.join();
}

}  // namespace
}  // namespace agent::http
