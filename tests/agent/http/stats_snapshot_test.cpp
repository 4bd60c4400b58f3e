// "/api/stats" and "/api/metrics" through a real HTTP client and listener on
// loopback; the ingest routes beside them move the relay and delivery
// counters against the back-end test peer.
#include "agent/http/stats_snapshot.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/counters.h"
#include "agent/config/config.h"
#include "agent/cron/collect.h"
#include "agent/define/gauges.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/rpc_test_env.h"
#include "agent/grpc/third_part.h"
#include "agent/http/http_fixture.h"
#include "agent/http/ingest.h"
#include "agent/http/metrics.h"
#include "agent/http/self_proc.h"
#include "agent/plugins/plugins.h"
#include "peers/backend/backend_peer.h"
#include "testing/counter_aside.h"
#include "testing/fresh_run.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

using nlohmann::json;
using peers::BackendPeer;

// The one place that puts the routes under test on a server: the two
// statistics routes and the ingest routes that move the relay counters.
std::vector<Route> routesUnderTest() {
  // InitMetrics runs once per process however often this is called: a second registration is
  // refused and, from InitMetrics, ends the process, as the last test shows.
  static const bool registered = [] {
    InitMetrics();
    return true;
  }();
  (void)registered;
  // The ingest routes are appended after the statistics routes so that posts to them move the
  // relay and delivery counters on the same server that answers the snapshots.
  std::vector<Route> routes = StatsRoutes();
  routes.push_back({"POST", "/api/update", ApiUpdate});
  routes.push_back({"POST", "/api/upload", ApiUpload});
  return routes;
}

// Listed in sorted order because nlohmann::json keeps object keys sorted, so expectComplete can
// compare the snapshot's key sequence with this vector directly.
const std::vector<std::string> kGroups = {
    "buildin", "data",      "hbsconninfo", "plugin",
    "proc",    "thirdpart", "transfer",    "transferconninfo"};

// Every name part of each group that is always present.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"transferconninfo",
     {"create.grpc.transfer.connections", "current.grpc.transfer.connections.num",
      "current.grpc.transfer.connections.time"}},
    {"hbsconninfo",
     {"create.grpc.hbs.connections", "current.grpc.hbs.connections.num",
      "current.grpc.hbs.connections.time"}},
    {"buildin",
     {"collect.build.in.data", "collect.build.current.latency", "collect.build.max.latency"}},
    {"plugin",
     {"collect.plugin.current.latency", "collect.plugin.max.latency", "collect.plugin.failed.num"}},
    {"data",
     {"collect.total.data", "collect.success.data", "collect.failed.data", "collect.plugin.data",
      "retry.request", "gray.retry.request", "fill.point.unmarshall.failed.nums"}},
    {"thirdpart",
     {"thirdpart.success.data", "thirdpart.failed.req", "thirdpart.invalid.points",
      "thirdpart.transfer.current.latency", "thirdpart.transfer.max.latency",
      "thirdpart.gray.success.data", "thirdpart.gray.transfer.current.latency",
      "thirdpart.gray.transfer.max.latency", "thirdpart.gray.failed.req",
      "thirdpart.gray.invalid.points"}},
    {"transfer", {"collect.transfer.current.latency", "collect.transfer.max.latency"}},
    {"proc",
     {"collect.LastUploadTime", "collect.memUsage(m)", "collect.cpuPercent", "collect.taskNum",
      "collect.startTime"}},
};

// A status of -1 marks a request that got no response at all, since get and post return a default
// Reply when the client call fails.
struct Reply {
  int status = -1;
  std::string body;
  std::string type;
  std::string encoding;
};

// Each call uses its own client, so parallel threads share no connection. Decompression is off so
// the raw body and Content-Encoding header reach the test unchanged.
Reply get(int port, const std::string& path, const httplib::Headers& headers = {}) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  c.set_decompress(false);  // the test decodes gzip itself
  auto r = c.Get(path.c_str(), headers);
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type"),
          r->get_header_value("Content-Encoding")};
}

// The encoding is left empty because no test inspects it for posts.
Reply post(int port, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  auto r = c.Post(path.c_str(), body, "application/json");
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type"), ""};
}

// Parsing with exceptions off yields a discarded value on malformed JSON instead of throwing, so a
// bad body fails the is_object assertion in expectComplete rather than aborting the test.
json snapshot(int port) {
  Reply r = get(port, "/api/stats");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.type, "application/json; charset=utf-8");
  return json::parse(r.body, nullptr, false);
}

// Snapshot keys are StatsKey of the name part, not the name itself. A missing group or key gives a
// shared null value, so callers fail on a comparison instead of crashing.
const json& at(const json& snap, const std::string& group, const std::string& name) {
  static const json missing;
  auto g = snap.find(group);
  if (g == snap.end()) return missing;
  auto v = g->find(StatsKey(name));
  return v == g->end() ? missing : *v;
}

// Every group and key is there, and nothing else.
void expectComplete(const json& snap) {
  ASSERT_TRUE(snap.is_object());
  std::vector<std::string> groups;
  // Because object keys come out sorted, this equality checks both that all eight groups exist and
  // that there is no extra one.
  for (const auto& [k, v] : snap.items()) groups.push_back(k);
  EXPECT_EQ(groups, kGroups);
  for (const auto& [group, names] : kNames) {
    std::set<std::string> want, got;
    // Sets are compared, so order inside a group is ignored but a missing or extra key fails and
    // names its group.
    for (const auto& n : names) want.insert(StatsKey(n));
    for (const auto& [k, v] : snap[group].items()) got.insert(k);
    EXPECT_EQ(got, want) << group;
  }
}

// Decodes a gzip body with zlib; 15 + 16 selects the largest window and tells inflate to expect
// the gzip wrapper.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  // Each pass refills the fixed buffer and appends only the bytes inflate wrote (buffer size minus
  // what is left free). The loop ends when inflate stops returning Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  // Only Z_STREAM_END means the whole gzip stream was decoded; an error code or buffer error here
  // means truncated or corrupt input.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// promtool's findings on an exposition text; empty when it passes. The
// duration summary's name is the one scrapers of this agent know, so the
// linter's advice to use seconds for it is expected and dropped; any other
// finding, and every parse error, is kept.
std::string promtool(const std::string& text) {
  agenttest::TempDir tmp("stats_test");
  std::string path = tmp.Write("exposition.txt", text);
  // The file is fed on standard input, and 2>&1 folds standard error into the captured text so
  // parse errors land in the findings.
  std::string cmd = "promtool check metrics < '" + path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // When popen failed, the status is -1, which is later reported as a failure. Otherwise pclose
  // gives the raw wait status that the WIFEXITED checks below decode.
  int status = p ? pclose(p) : -1;
  std::string findings;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Blank lines and the one expected unit advice are dropped; every other line of output is kept
    // as a finding.
    if (line.empty() ||
        line ==
            R"(http_request_duration_microseconds use base unit "seconds" instead of "microseconds")") {
      continue;
    }
    findings += line + "\n";
  }
  // Exit status 3: lint findings only; anything else but 0 is a failure.
  if (status != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 3)) {
    // The raw wait status is appended, not the decoded exit code.
    findings += "exit status " + std::to_string(status) + "\n";
  }
  return findings;
}

// The lines of a scrape without the families that change by themselves
// (the process and the route's own families).
std::string stableLines(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  // Matches sample lines whose metric starts with process_ or http_, and their HELP and TYPE
  // lines. For example, "# TYPE http_requests_total counter" is dropped while
  // "sys_host_loadavg1min 0" is kept. Those families can differ between two scrapes taken back to
  // back.
  static const std::regex volatileFamily(R"(^(# (HELP|TYPE) )?(process_|http_))");
  while (std::getline(in, line)) {
    if (!std::regex_search(line, volatileFamily)) out += line + "\n";
  }
  return out;
}

// Returns the value of the first line that begins with the exact series text followed by a space.
// For example, "x{a=\"1\"} 4" gives 4 for series x{a="1"}. The trailing space keeps a series from
// matching a longer name that shares its prefix. Returns -1 when the series is absent, which
// callers read as "not there", since the sampled counters are never negative.
double sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// One server is built for the whole suite and shared by every test. Counters moved by one test
// stay moved for the next, which is why most tests compare before and after snapshots instead of
// absolute values.
class StatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { served = new test::Served(routesUnderTest()); }
  static void TearDownTestSuite() {
    delete served;
    served = nullptr;
  }
  int port() const { return served->port(); }
  static test::Served* served;
};
test::Served* StatsTest::served = nullptr;

// A snapshot of a process in which nothing has moved any counter yet.
void expectEveryCounterZero(int port) {
  json snap = snapshot(port);
  expectComplete(snap);
  for (const auto& [group, names] : kNames) {
    // The proc group holds the process's own live figures, checked separately below rather than
    // expected to be zero.
    if (group == "proc") continue;
    for (const auto& n : names) {
      const json& v = at(snap, group, n);
      // Object-valued entries, the per-address connection maps, must be empty objects; scalar
      // entries must be zero.
      if (v.is_object()) {
        EXPECT_EQ(v, json::object()) << n;
      } else {
        EXPECT_EQ(v, 0) << n;
      }
    }
  }
  // Failed data is reported as a floating-point number even when it is zero.
  EXPECT_TRUE(at(snap, "data", "collect.failed.data").is_number_float());
  EXPECT_EQ(at(snap, "proc", "collect.LastUploadTime"), 0);

  // The agent's own figures.
  EXPECT_TRUE(at(snap, "proc", "collect.memUsage(m)").is_number_integer());
  EXPECT_GT(at(snap, "proc", "collect.memUsage(m)").get<int64_t>(), 0);
  EXPECT_GE(at(snap, "proc", "collect.taskNum").get<int64_t>(), 2);  // the listener's thread too
  const json& cpu = at(snap, "proc", "collect.cpuPercent");
  ASSERT_TRUE(cpu.is_number());
  EXPECT_GE(cpu.get<double>(), 0);
  // The CPU percentage carries at most two decimals. For example, 12.34 times 100 is 1234, which
  // equals its rounded value, while 12.345 would not.
  EXPECT_DOUBLE_EQ(cpu.get<double>() * 100, std::round(cpu.get<double>() * 100));
  const json& start = at(snap, "proc", "collect.startTime");
  ASSERT_TRUE(start.is_string());
  // The start time must be a date and time with either Z or a numeric offset such as +02:00.
  EXPECT_TRUE(std::regex_match(start.get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << start;
}

TEST_F(StatsTest, RightAfterStartEveryCounterIsZero) {
  // Earlier tests in this process move the shared counters, so the all-zero check is run through
  // ExpectPassesInFreshRun.
  agenttest::ExpectPassesInFreshRun([this] { expectEveryCounterZero(port()); });
}

TEST_F(StatsTest, StartTimeIsTheProcessStartInLocalTime) {
  auto text = GetCreateTime();
  ASSERT_TRUE(text.ok());
  std::tm tm{};
  // Only the date and time fields are parsed; any zone suffix is left in rest and ignored.
  const char* rest = strptime(text->c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  ASSERT_NE(rest, nullptr);
  // With tm_isdst set to -1, mktime decides daylight saving itself and reads the fields as local
  // time. A text written in another zone would be shifted by its offset and could fall outside the
  // window checked below.
  tm.tm_isdst = -1;
  time_t local = mktime(&tm);
  // Started within the last hour, and not in the future.
  time_t now = time(nullptr);
  EXPECT_LE(local, now);
  EXPECT_GT(local, now - 3600);
}

// Each counter lands under its own key and under no other; a table of every
// source, moved by a distinct amount.
TEST_F(StatsTest, EachCounterFeedsItsKey) {
  // The table pairs a counter with every key it should move. BuiltInProcesNum and PluginProcesNum
  // each feed two keys, because both also count toward collect.total.data.
  struct Case {
    std::atomic<int64_t>* counter;
    std::vector<std::pair<std::string, std::string>> keys;  // group, name part
  };
  const std::vector<Case> cases = {
      {&rpc::TransferCreateGrpcConnections,
       {{"transferconninfo", "create.grpc.transfer.connections"}}},
      {&rpc::HbsCreateGrpcConnections, {{"hbsconninfo", "create.grpc.hbs.connections"}}},
      {&cron::BuiltInProcesNum,
       {{"buildin", "collect.build.in.data"}, {"data", "collect.total.data"}}},
      {&cron::BuiltInCurrentLatency, {{"buildin", "collect.build.current.latency"}}},
      {&cron::BuiltInMaxLatency, {{"buildin", "collect.build.max.latency"}}},
      {&plugins::PluginProcesNum,
       {{"data", "collect.plugin.data"}, {"data", "collect.total.data"}}},
      {&rpc::TransferSuccessNum, {{"data", "collect.success.data"}}},
      {&cache::TransferRetryNum, {{"data", "retry.request"}}},
      {&cache::TransferGrayRetryNum, {{"data", "gray.retry.request"}}},
      {&cache::UnmarshalFailedNum, {{"data", "fill.point.unmarshall.failed.nums"}}},
      {&rpc::ThirdPartSuccessNum, {{"thirdpart", "thirdpart.success.data"}}},
      {&ThirdPartFailedNum, {{"thirdpart", "thirdpart.failed.req"}}},
      {&rpc::ThirdPartInvalidPoints, {{"thirdpart", "thirdpart.invalid.points"}}},
      {&rpc::ThirdPartCurrentLatency, {{"thirdpart", "thirdpart.transfer.current.latency"}}},
      {&rpc::ThirdPartMaxLatency, {{"thirdpart", "thirdpart.transfer.max.latency"}}},
      {&rpc::ThirdPartGraySuccessNum, {{"thirdpart", "thirdpart.gray.success.data"}}},
      {&rpc::ThirdPartGrayCurrentLatency,
       {{"thirdpart", "thirdpart.gray.transfer.current.latency"}}},
      {&rpc::ThirdPartGrayMaxLatency, {{"thirdpart", "thirdpart.gray.transfer.max.latency"}}},
      {&ThirdPartGrayFailedNum, {{"thirdpart", "thirdpart.gray.failed.req"}}},
      {&rpc::ThirdPartGrayInvalidPoints, {{"thirdpart", "thirdpart.gray.invalid.points"}}},
      {&rpc::TransferCurrentLatency, {{"transfer", "collect.transfer.current.latency"}}},
      {&rpc::TransferMaxLatency, {{"transfer", "collect.transfer.max.latency"}}},
      {&cron::LastUploadTime, {{"proc", "collect.LastUploadTime"}}},
  };
  // The step starts at 7 and grows by one per case, so every case moves its counter by a different
  // amount. For example, the third case adds 9, and both collect.build.in.data and
  // collect.total.data must rise by exactly 9.
  int64_t step = 7;
  for (const auto& c : cases) {
    json before = snapshot(port());
    c.counter->fetch_add(step);
    json after = snapshot(port());
    // The counter is restored right after the second snapshot, so later cases and later tests see
    // its earlier value.
    c.counter->fetch_sub(step);
    std::set<std::string> moved;
    for (const auto& [group, names] : kNames) {
      for (const auto& n : names) {
        const json &b = at(before, group, n), &a = at(after, group, n);
        // Non-integer values are skipped: the connection maps, and failed.data, which is a float
        // even though some of these counters move it. Proc figures other than LastUploadTime are
        // skipped because memory, CPU and task count change by themselves.
        if (!a.is_number_integer() || (group == "proc" && n != "collect.LastUploadTime")) continue;
        if (a != b) {
          moved.insert(group + "/" + n);
          EXPECT_EQ(a.get<int64_t>() - b.get<int64_t>(), step) << n;
        }
      }
    }
    std::set<std::string> want;
    for (const auto& [g, n] : c.keys) want.insert(g + "/" + n);
    // The set of moved keys must equal the listed keys exactly, so a counter that also leaks into
    // another key fails the test.
    EXPECT_EQ(moved, want);
    ++step;
  }
}

TEST_F(StatsTest, FailedDataIsTheAbsoluteDifference) {
  struct Case {
    int64_t builtIn, plugin, success;
    double failed;
  };
  // Failed is the absolute value of built-in plus plugin minus success: 10 + 5 - 12 = 3; 15 - 15 =
  // 0; 2 + 1 - 10 = -7, reported as 7.
  const std::vector<Case> cases = {
      {10, 5, 12, 3}, {10, 5, 15, 0}, {2, 1, 10, 7},  // delivered more than produced
  };
  // The figures are of the whole counters.
  agenttest::CounterAside builtIn(cron::BuiltInProcesNum), plugin(plugins::PluginProcesNum),
      success(rpc::TransferSuccessNum);
  // Each case adds its figures, takes one snapshot, then subtracts them, so every case starts from
  // the same base.
  for (const auto& c : cases) {
    cron::BuiltInProcesNum += c.builtIn;
    plugins::PluginProcesNum += c.plugin;
    rpc::TransferSuccessNum += c.success;
    json snap = snapshot(port());
    cron::BuiltInProcesNum -= c.builtIn;
    plugins::PluginProcesNum -= c.plugin;
    rpc::TransferSuccessNum -= c.success;
    const json& failed = at(snap, "data", "collect.failed.data");
    EXPECT_TRUE(failed.is_number_float());
    EXPECT_EQ(failed.get<double>(), c.failed);
    // Total data is the sum of the built-in and plugin counts, so a case's total is builtIn +
    // plugin.
    EXPECT_EQ(at(snap, "data", "collect.total.data"), c.builtIn + c.plugin);
  }
}

// Values flowing through the real code paths.
TEST_F(StatsTest, CountersMoveWithTheTraffic) {
  rpctest::LogCapture logs;
  // The pool starts empty so the update below creates exactly one connection to the main peer,
  // which the per-address count then shows as 1.
  rpctest::EmptyPool(rpc::GGrpcCache());
  auto peer = BackendPeer::Start();
  auto gray = BackendPeer::Start();
  ASSERT_TRUE(peer && gray);
  rpctest::SetTransfer(peer->address(), 5);
  rpctest::SetInstances("transferns", {});
  rpctest::SetInstances("transfergray", {gray->address()});
  // With the gray path set and the gray instance list holding the second peer, relayed uploads
  // also reach the gray peer, whose own success, latency and invalid figures are checked. Both
  // settings are undone at the end of the test.
  config::Write([](config::GlobalConfig& c) { c.Transfer.Gray = "/test/gray"; });

  // The main road: a collector run produces values.
  json before = snapshot(port());
  // One collector returns two gauges, so a single run must raise collect.build.in.data by 2 and
  // set LastUploadTime. The value sink discards what the run emits.
  std::vector<funcs::Collector> fns = {
      {"test.two", [] {
         return std::optional<funcs::MetricList>(
             funcs::MetricList{funcs::GaugeValue("a", 1), funcs::GaugeValue("b", 2)});
       }}};
  cron::collectOnce(60, fns, std::chrono::system_clock::now(), [](funcs::MetricValue) {});
  json after = snapshot(port());
  EXPECT_EQ(at(after, "buildin", "collect.build.in.data").get<int64_t>() -
                at(before, "buildin", "collect.build.in.data").get<int64_t>(),
            2);
  EXPECT_GT(at(after, "proc", "collect.LastUploadTime").get<int64_t>(), 0);

  // "/api/update": delivered, not produced, through a new pooled connection.
  before = after;
  // The exact 40 checked below shows that the transfer current-latency figure carries the latency
  // set on the peer for the last send.
  peer->SetLatency(40);
  const std::string three =
      R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":2},)"
      R"({"Metric":"m","Endpoint":"e","Value":3}])";
  // The three posted values count as delivered, raising success by 3, but not as produced, so
  // total data stays the same.
  ASSERT_EQ(post(port(), "/api/update", three).status, 200);
  after = snapshot(port());
  // Captures before and after by reference, so it uses whatever the two snapshots hold when it is
  // called, after each reassignment.
  auto delta = [&](const std::string& group, const std::string& name) {
    return at(after, group, name).get<int64_t>() - at(before, group, name).get<int64_t>();
  };
  EXPECT_EQ(delta("data", "collect.success.data"), 3);
  EXPECT_EQ(delta("data", "collect.total.data"), 0);
  EXPECT_EQ(at(after, "transfer", "collect.transfer.current.latency"), 40);
  EXPECT_GE(delta("transferconninfo", "create.grpc.transfer.connections"), 1);
  const json& nums = at(after, "transferconninfo", "current.grpc.transfer.connections.num");
  // After the emptied pool, the map must hold only the main peer's address with one connection.
  EXPECT_EQ(nums, json({{peer->address(), 1}})) << nums;
  const json& times = at(after, "transferconninfo", "current.grpc.transfer.connections.time");
  ASSERT_TRUE(times.contains(peer->address())) << times;
  // The first creation time listed for the peer must be a plain "YYYY-MM-DD hh:mm:ss" stamp,
  // unlike the zoned start time.
  EXPECT_TRUE(std::regex_match(times[peer->address()][0].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // More delivered than produced still shows a positive failed count.
  int64_t produced = at(after, "data", "collect.total.data").get<int64_t>();
  int64_t delivered = at(after, "data", "collect.success.data").get<int64_t>();
  EXPECT_EQ(at(after, "data", "collect.failed.data").get<double>(),
            std::abs(static_cast<double>(produced - delivered)));

  // A relayed upload whose gray copy finds refused values: only the gray
  // invalid count changes.
  const std::string upload =
      R"({"SessionId":"s-1","Token":"Snd3rT0k3n","MetricValues":[)"
      R"({"Metric":"sys.host.cpu","Endpoint":"h","Value":1.5,"Timestamp":1700000000},)"
      R"({"Metric":"sys.host.cpu","Endpoint":"h","Value":2.5,"Timestamp":1700000000}]})";
  before = after;
  peer->SetLatency(11);
  gray->SetLatency(22);
  // The gray peer is told to refuse one value. Only the gray invalid count may rise; the main
  // peer's invalid count must stay unchanged.
  gray->SetInvalid(1);
  Reply up = post(port(), "/api/upload", upload);
  ASSERT_EQ(up.status, 200) << up.body;
  after = snapshot(port());
  // Both uploaded values count as successes on the main road and again on the gray copy.
  EXPECT_EQ(delta("thirdpart", "thirdpart.success.data"), 2);
  EXPECT_EQ(delta("thirdpart", "thirdpart.gray.success.data"), 2);
  EXPECT_EQ(at(after, "thirdpart", "thirdpart.gray.invalid.points"), 1);
  EXPECT_EQ(delta("thirdpart", "thirdpart.invalid.points"), 0);
  EXPECT_EQ(at(after, "thirdpart", "thirdpart.transfer.current.latency"), 11);
  EXPECT_EQ(at(after, "thirdpart", "thirdpart.gray.transfer.current.latency"), 22);
  EXPECT_EQ(delta("thirdpart", "thirdpart.failed.req"), 0);

  // A refused upload (no token) counts as failed.
  before = after;
  // An upload without session or token is refused with 400 and raises the failed-request count by
  // one.
  ASSERT_EQ(
      post(
          port(), "/api/upload",
          R"({"MetricValues":[{"Metric":"sys.host.cpu","Endpoint":"h","Value":1,"Timestamp":1700000000}]})")
          .status,
      400);
  after = snapshot(port());
  EXPECT_EQ(delta("thirdpart", "thirdpart.failed.req"), 1);

  // The gray path is cleared and the pool emptied again, so later tests on the shared server start
  // without these connections or the gray relay.
  config::Write([](config::GlobalConfig& c) { c.Transfer.Gray = ""; });
  rpctest::EmptyPool(rpc::GGrpcCache());
}

TEST_F(StatsTest, ParallelRequestsGetCompleteSnapshots) {
  // Fifty threads hit /api/stats at once. Each writes only its own slot of replies, and all are
  // joined before any reply is read, so every body must still be a complete snapshot.
  constexpr int kRequests = 50;
  std::vector<Reply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { replies[i] = get(port(), "/api/stats"); });
  }
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200);
    json snap = json::parse(r.body, nullptr, false);
    expectComplete(snap);
  }
}

TEST_F(StatsTest, ExpositionPassesPromtoolAndShowsTheFamilies) {
  Reply r = get(port(), "/api/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.type, kExpositionType);
  // The request asked for no compression, so the reply must be plain text.
  EXPECT_EQ(r.encoding, "");
  EXPECT_EQ(promtool(r.body), "") << r.body;

  // No CPU sample yet: no series, not even the family's help line. The
  // load averages are there from the start with 0.
  EXPECT_EQ(r.body.find("sys_host_cpu_usage"), std::string::npos);
  // The three lines must appear together in this order: help, type, then a sample of 0.
  EXPECT_NE(r.body.find("# HELP sys_host_loadavg1min node load avg 1 min\n"
                        "# TYPE sys_host_loadavg1min gauge\nsys_host_loadavg1min 0\n"),
            std::string::npos)
      << r.body;
  for (const char* family :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_threads", "http_request_duration_microseconds",
        "http_request_size_bytes", "http_response_size_bytes"}) {
    // Each process and HTTP family is detected by its TYPE line; the trailing space keeps a longer
    // family name from matching.
    EXPECT_NE(r.body.find("# TYPE " + std::string(family) + " "), std::string::npos) << family;
  }

  // Once set, the labelled families show their series with help and labels.
  define::ProCpuUsage.Set({"cpu0"}, 12.5);
  define::ProDfFree.Set({"/dev/sda1", "/"}, 100);
  define::ProPluginFailNum.Set({"a.sh"}, 2);
  rpc::TransferConnCreateNums.Set("TransferCreate", 3);
  define::ProProcessCpu.Set({"x", "1"}, 5);  // never registered: never exposed
  r = get(port(), "/api/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(promtool(r.body), "");
  for (const char* text :
       {"# HELP sys_host_cpu_usage node cpu usage\n# TYPE sys_host_cpu_usage gauge\n"
        "sys_host_cpu_usage{cpu=\"cpu0\"} 12.5\n",
        "sys_host_disk_df_free{device=\"/dev/sda1\",mount=\"/\"} 100\n",
        "# HELP sys_host_plugin_fail_num node plugin fail number\n",
        "sys_host_plugin_fail_num{plugin=\"a.sh\"} 2\n",
        "# HELP transfer_connections_create connections create nums\n",
        "transfer_connections_create{connections=\"TransferCreate\"} 3\n"}) {
    EXPECT_NE(r.body.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(r.body.find("process_cpu_usage"), std::string::npos);

  // Families in name order.
  std::vector<std::string> names;
  std::istringstream in(r.body);
  for (std::string line; std::getline(in, line);) {
    // Takes the family name from each TYPE line, starting after the seven characters of "# TYPE "
    // and ending at the next space.
    if (line.rfind("# TYPE ", 0) == 0) names.push_back(line.substr(7, line.find(' ', 7) - 7));
  }
  // Sorted order plus no duplicates means each family is listed once, in name order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_F(StatsTest, GzipReplyDecodesToTheSameText) {
  Reply plain = get(port(), "/api/metrics");
  Reply zipped = get(port(), "/api/metrics", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.encoding, "gzip");
  EXPECT_EQ(zipped.type, kExpositionType);
  ASSERT_GE(zipped.body.size(), 2u);
  // 0x1f is the first byte of the gzip magic number, so the body is gzip data and not plain text.
  EXPECT_EQ(static_cast<unsigned char>(zipped.body[0]), 0x1f);
  std::string text = gunzip(zipped.body);
  // Only stable lines are compared, because the process and HTTP families change between the two
  // scrapes.
  EXPECT_EQ(stableLines(text), stableLines(plain.body));
  EXPECT_EQ(promtool(text), "");

  // Refused or absent gzip: plain text.
  for (const char* accept : {"gzip;q=0", "identity", "br"}) {
    Reply r = get(port(), "/api/metrics", {{"Accept-Encoding", accept}});
    EXPECT_EQ(r.encoding, "") << accept;
    EXPECT_EQ(r.body.rfind("# HELP ", 0), 0u) << accept;
  }
  // Gzip must be chosen when it appears anywhere in the list, in any letter case, or through the
  // wildcard.
  for (const char* accept : {"deflate, gzip", "GZIP;q=0.5", "*"}) {
    EXPECT_EQ(get(port(), "/api/metrics", {{"Accept-Encoding", accept}}).encoding, "gzip")
        << accept;
  }
}

TEST_F(StatsTest, InstrumentationMovesWithEachScrape) {
  const std::string requests =
      R"(http_requests_total{handler="prometheus",code="200",method="get"})";
  const std::string count = R"(http_request_duration_microseconds_count{handler="prometheus"})";
  // The request counter has its series once a scrape has been answered.
  ASSERT_EQ(get(port(), "/api/metrics").status, 200);
  Reply first = get(port(), "/api/metrics");
  Reply second = get(port(), "/api/metrics");
  double a = sample(first.body, requests), b = sample(second.body, requests);
  EXPECT_GE(a, 0) << first.body;
  // Between two back-to-back scrapes, the request counter and the duration summary's count must
  // each grow by exactly one.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(sample(second.body, count), sample(first.body, count) + 1);
  EXPECT_NE(second.body.find(
                R"(http_request_duration_microseconds{handler="prometheus",quantile="0.99"})"),
            std::string::npos);
  // The response-size sum must be positive once earlier scrapes have been answered.
  EXPECT_GT(sample(second.body, R"(http_response_size_bytes_sum{handler="prometheus"})"), 0);
}

// The families are registered once; a second registration is refused, and
// at initialisation a refusal ends the process.
TEST_F(StatsTest, ARefusedRegistrationEndsTheProgram) {
  // InitMetrics already ran when the suite built its routes, so registering again is refused, and
  // the error names the first family.
  common::Error err = RegisterExposedGauges();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("sys_host_cpu_usage"), std::string::npos) << err.message();
  // The threadsafe style re-executes the test binary for the child process instead of only forking
  // this one, which has the listener's threads running. The child then calls InitMetrics a second
  // time and must exit with code 1, printing the family name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(InitMetrics(), ::testing::ExitedWithCode(1), "sys_host_cpu_usage");
}

}  // namespace
}  // namespace agent::http
