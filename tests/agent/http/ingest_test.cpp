// The ingest routes through a real HTTP client and listener on loopback,
// with the back-end test peer as transfer service (and a second one as the
// gray service).
#include "agent/http/ingest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "agent/grpc/pool.h"
#include "agent/grpc/rpc_test_env.h"
#include "agent/grpc/third_part.h"
#include "agent/http/http.h"
#include "agent/http/http_fixture.h"
#include "message/tessal3/json.h"
#include "message/tessal3/text.h"
#include "peers/backend/backend_peer.h"

namespace agent::http {
namespace {

using peers::BackendPeer;
using rpctest::LogCapture;

// Matches a lowercase version-4 UUID in 8-4-4-4-12 form: the third group starts with 4 and the
// fourth with 8, 9, a or b. Upload uses it to check the identifier sent when a batch has no
// SessionId.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// One HTTP answer as the client saw it. A default Reply (status -1, empty body and type) means no
// answer came back, for example when the connection was refused or timed out.
struct Reply {
  int status = -1;  // -1: no answer
  std::string body;
  std::string type;
};

// Posts body as JSON to path on the loopback listener. A fresh client is made per call, so each
// call uses its own connection. The 120-second timeouts leave room for the 5000-value and
// over-1-MiB bodies and for 64 posters at once.
Reply post(int port, const std::string& path, const std::string& body) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(120, 0);
  cli.set_write_timeout(120, 0);
  auto r = cli.Post(path.c_str(), body, "application/json");
  // httplib gives a null result when the transfer itself fails; that becomes the "no answer"
  // Reply.
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("Content-Type")};
}

// Renders numeric values in the same JSON form the cases write their expectations in, so sent
// values can be compared as strings. A failed render is recorded as a test failure, and whatever
// was appended is still returned.
std::string jsonOf(const std::vector<tessal3::TransferRequest::MetricValue>& v) {
  std::string out;
  EXPECT_TRUE(message::tessal3::AppendJsonArray(v, &out).ok());
  return out;
}

// Flattens the values of every captured request into one list, in request order and then value
// order. Tests use it both to compare contents and to count values across all Update calls.
std::vector<tessal3::TransferRequest::MetricValue> valuesOf(
    const std::vector<tessal3::TransferRequest>& reqs) {
  std::vector<tessal3::TransferRequest::MetricValue> out;
  for (const auto& r : reqs)
    out.insert(out.end(), r.metricvalues().begin(), r.metricvalues().end());
  return out;
}

// Does for string values what jsonOf does for numeric ones. It merges the values of every captured
// StringUpdate request into one repeated field and renders that as one JSON array.
std::string stringsJson(const std::vector<tessal3::TransferStringRequest>& reqs) {
  google::protobuf::RepeatedPtrField<tessal3::TransferStringRequest::MetricValue> all;
  for (const auto& r : reqs) all.MergeFrom(r.metricvalues());
  std::string out;
  EXPECT_TRUE(message::tessal3::AppendJsonArray(all, &out).ok());
  return out;
}

// A non-empty Transfer.Gray in the global config turns on the gray copy of numeric updates; an
// empty one turns it off. Cases flip it per request, and TearDown resets it so no later test
// inherits it.
void setGray(bool on) {
  config::Write([on](config::GlobalConfig& c) { c.Transfer.Gray = on ? "/test/gray" : ""; });
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Update takes any idle pooled connection, also one to an earlier test's peer.
    rpctest::EmptyPool(rpc::GGrpcCache());
    peer = BackendPeer::Start();
    gray = BackendPeer::Start();
    ASSERT_TRUE(peer && gray);
    // Routes transfer calls to this test's primary peer. "transferns" gets no instances, and the
    // gray peer is the only "transfergray" instance, so gray copies can only land on it.
    rpctest::SetTransfer(peer->address(), 5);
    rpctest::SetInstances("transferns", {});
    rpctest::SetInstances("transfergray", {gray->address()});
    setGray(false);
    // A port of zero or less means the listener did not come up; every helper posts to this port.
    ASSERT_GT(api.port(), 0);
  }
  void TearDown() override { setGray(false); }
  // update and upload each open a new connection; only UpdatesOnOneConnectionSendWhatEachBodySays
  // reuses one.
  Reply update(const std::string& body) { return post(api.port(), "/api/update", body); }
  Reply upload(const std::string& body) { return post(api.port(), "/api/upload", body); }

  std::unique_ptr<BackendPeer> peer, gray;
  // The local API's own route table and limits, on a loopback listener.
  test::Served api{ApiRoutes()};
  // Captures log lines for the whole test. Some tests check this capture at the end, for example
  // that no "[http][Upload]" line was written or that the token never appears.
  LogCapture logs;
};

// ---- POST "/api/update" ----

TEST_F(IngestTest, UpdateBodies) {
  struct Case {
    const char* name;
    bool gray;
    std::string body;
    // Expected HTTP status; reply is the exact expected body text.
    int status;
    std::string reply;
    std::string numeric;  // values at the primary, as JSON ("": no Update call)
    std::string text;     // string values at the primary ("": no StringUpdate call)
    // How many UpdateGary calls the gray peer must receive for this body.
    int grayCalls;
    std::string logged;  // an ERROR line that must appear
  };
  // The exact reply body for every body that does not read as one list of values.
  const std::string typeError = "value type is not float64 or string";
  const std::string notUnique = "value type is not unique,valid is float64 or string";
  // The table runs in order against the same two peers, which are cleared before each case. Some
  // cases show the parsing rules. For example, "metric"/"ENDPOINT" keys are read
  // case-insensitively, the unknown "Other" field is dropped, and no Timestamp is added. An empty
  // array with gray on still makes one gray call with no values, while the primary gets none. An
  // empty text value is left out of what is sent. Invalid UTF-8 inside a string becomes U+FFFD
  // (three bytes, EF BF BD), but invalid UTF-8 outside a string is refused.
  const std::vector<Case> cases = {
      {"empty array", false, "[]", 200, "success", "", "", 0, ""},
      {"empty array with gray", true, " [ ] ", 200, "success", "", "", 1, ""},
      {"integer value, sent unstamped", true,
       R"([{"metric":"app.req.count","ENDPOINT":"host-a","Value":5,"Other":{"x":1}}])", 200,
       "success", R"([{"Metric":"app.req.count","Endpoint":"host-a","Value":5}])", "", 1, ""},
      {"every field", false,
       R"([{"Metric":"m.a.b","Endpoint":"e","Tags":"k=v","Value":0.25,"Timestamp":1700000000,)"
       R"("MetricType":"counter","Frequency":30},{"Metric":"m2","Endpoint":"e2","Value":-1}])",
       200, "success",
       R"([{"Metric":"m.a.b","Endpoint":"e","Tags":"k=v","Value":0.25,"Timestamp":1700000000,)"
       R"("MetricType":"counter","Frequency":30},{"Metric":"m2","Endpoint":"e2","Value":-1}])",
       "", 0, ""},
      {"boolean value", false, R"([{"Metric":"m","Endpoint":"e","Value":true}])", 400, typeError,
       "", "", 0,
       "[http][Update] value type is not int64 or string "
       R"([{"Metric":"m","Endpoint":"e","Value":true}])"},
      {"empty body", false, "", 400, typeError, "", "", 0,
       "[http][Update] value type is not int64 or string \n"},
      {"not JSON", false, "hello", 400, typeError, "", "", 0, ""},
      {"malformed JSON", false, R"([{"Metric":"m","Value":1)", 400, typeError, "", "", 0, ""},
      {"an object, not an array", false, R"({"Metric":"m","Endpoint":"e","Value":1})", 400,
       typeError, "", "", 0, ""},
      {"a text element", false, R"(["up"])", 400, typeError, "", "", 0, ""},
      {"a text body", false, R"("up")", 400, typeError, "", "", 0, ""},
      {"textual timestamp", false, R"([{"Metric":"m","Endpoint":"e","Timestamp":"1"}])", 400,
       typeError, "", "", 0, ""},
      {"a mismatch before the textual value", false,
       R"([{"Metric":"m","Endpoint":"e","Tags":1},{"Metric":"m","Endpoint":"e","Value":"x"}])", 400,
       typeError, "", "", 0, ""},
      {"mixed numeric and textual", true,
       R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":"up"}])",
       400, notUnique, "", "", 0,
       "[http][Update] value type is not unique "
       R"([{"Metric":"m","Endpoint":"e","Value":1},{"Metric":"m","Endpoint":"e","Value":"up"}])"},
      {"textual only, never to gray", true,
       R"([{"Metric":"app.state","Endpoint":"host-a","Value":"up","Timestamp":7},)"
       R"({"metric":"app.mode","endpoint":"host-b","value":"","tags":"a=b"}])",
       200, "success", "",
       R"([{"Metric":"app.state","Endpoint":"host-a","Value":"up","Timestamp":7},)"
       R"({"Metric":"app.mode","Endpoint":"host-b","Tags":"a=b"}])",
       0, ""},
      {"missing metric", true, R"([{"Metric":"m","Endpoint":"e","Value":1},{"Endpoint":"e"}])", 400,
       "metric and endpoint is null", "", "", 0, ""},
      {"missing endpoint", false, R"([{"Metric":"m","Value":"x"}])", 400,
       "metric and endpoint is null", "", "", 0, ""},
      {"null element", true, R"([{"Metric":"m","Endpoint":"e","Value":1},null])", 400,
       "metric and endpoint is null", "", "", 0, ""},
      {"null element among text values", false,
       R"([null,{"Metric":"m","Endpoint":"e","Value":"x"}])", 400, "metric and endpoint is null",
       "", "", 0, ""},
      {"null body", false, "null", 200, "success", "", "", 0, ""},
      {"invalid UTF-8 in a text is replaced", false,
       "[{\"Metric\":\"m\xff\",\"Endpoint\":\"e\",\"Value\":\"v\xc3\"}]", 200, "success", "",
       R"([{"Metric":"m)"
       "\xef\xbf\xbd"
       R"(","Endpoint":"e","Value":"v)"
       "\xef\xbf\xbd"
       R"("}])",
       0, ""},
      {"invalid UTF-8 outside a text", false, "[\xff]", 400, typeError, "", "", 0, ""},
  };
  // Each case sets its own gray flag and uses its own log capture, so log checks only see lines
  // written while that case ran.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setGray(c.gray);
    peer->Clear();
    gray->Clear();
    LogCapture caseLogs;
    Reply r = update(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    // Every reply on this route, success or refusal, is plain text in UTF-8.
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
    auto numeric = peer->Updates();
    auto text = peer->StringUpdates();
    EXPECT_EQ(numeric.empty() ? "" : jsonOf(valuesOf(numeric)), c.numeric);
    // A body is sent as one batch, so there is at most one Update and at most one StringUpdate per
    // request.
    EXPECT_LE(numeric.size(), 1u);
    EXPECT_EQ(text.empty() ? "" : stringsJson(text), c.text);
    EXPECT_LE(text.size(), 1u);
    auto grayGot = gray->Updates();
    EXPECT_EQ(static_cast<int>(grayGot.size()), c.grayCalls);
    if (!grayGot.empty()) {
      // Gray must receive exactly the primary's numeric values. When the primary got none, as for
      // an empty array, the expectation is an empty JSON array.
      EXPECT_EQ(jsonOf(valuesOf(grayGot)), c.numeric.empty() ? "[]" : c.numeric);
    }
    if (!c.logged.empty()) {
      // The expected ERROR line must appear exactly once; on mismatch, all captured lines are
      // printed.
      EXPECT_EQ(caseLogs.Matching(c.logged).size(), 1u) << caseLogs.All();
    }
  }
}

// Sender failures are answered with their own text. A primary failure is answered 400 with the
// gRPC status text, and the gray peer is then never called.
TEST_F(IngestTest, UpdateAnswersTheSendersErrors) {
  const std::string body = R"([{"Metric":"m","Endpoint":"e","Value":1}])";
  peer->SetMode(BackendPeer::Mode::kUnavailable);
  setGray(true);
  Reply r = update(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "rpc error: code = Unavailable desc = backend peer unavailable");
  EXPECT_EQ(gray->CallCount(), 0u);  // no gray copy after a failed primary send

  // A failed gray send is answered although the primary has the values.
  peer->SetMode(BackendPeer::Mode::kAnswer);
  // Now the primary answers but the gray peer fails. The request is still refused with gray's
  // error, although the primary has stored the values.
  gray->SetMode(BackendPeer::Mode::kUnavailable);
  peer->Clear();
  r = update(body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "rpc error: code = Unavailable desc = backend peer unavailable");
  EXPECT_EQ(peer->Updates().size(), 1u);

  // With no gray instances, the failed lookup is answered with its own message.
  rpctest::SetInstances("transfergray", {});
  EXPECT_EQ(update(body).body, "get UpdateGary addr from zk failed");

  // With no transfer address, numeric and string bodies both get the transfer lookup error. The
  // transfer lookup is answered here even though the gray lookup would also fail.
  rpctest::SetTransfer("", 5);
  EXPECT_EQ(update(body).body, "get transfer addr from zk failed");
  EXPECT_EQ(update(R"([{"Metric":"m","Endpoint":"e","Value":"x"}])").body,
            "get transfer addr from zk failed");
}

// The numeric values of an update are read into a batch on an arena: what
// each body sends, and the request line it logs, must be exactly what
// reading that body into a list of messages gives, whatever the bodies
// before it on the same connection held (longer texts, fields the next value
// lacks, a text fallback or refusal half-way, many values, a large body).
TEST_F(IngestTest, UpdatesOnOneConnectionSendWhatEachBodySays) {
  // Builds an array of n values whose Tags are "index=i" plus tag, with Value i. For n=2 and tag
  // ",k=v" it gives two values tagged "index=0,k=v" and "index=1,k=v", with values 0 and 1.
  auto values = [](int n, const std::string& tag) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) {
      if (i) out += ",";
      out += R"({"Metric":"app.many","Endpoint":"e","Tags":"index=)" + std::to_string(i) + tag +
             R"(","Value":)" + std::to_string(i) + "}";
    }
    return out + "]";
  };
  const std::string many = values(5000, ",kind=a-long-enough-tag");
  // 3000 values, each with a 400-character tag: about 3000 × 470 bytes, which is over 1 MiB.
  const std::string large = values(3000, "," + std::string(400, 't'));
  const std::string first =
      R"([{"Metric":"sys.host.cpu.usage.percent","Endpoint":"host-a.example.internal",)"
      R"("Tags":"datacenter=eu-west-1,rack=r17,core=3","Value":0.1,"Timestamp":1700000000,)"
      R"("MetricType":"counter-with-a-long-name","Frequency":30},)"
      R"({"Metric":"m2","Endpoint":"e2","Tags":"a\u003cb=\u00e9\ud83d\ude00","Value":-0.0,)"
      "\"MetricType\":\"g\xff\",\"Timestamp\":-5},"
      R"({"Metric":"m3","Endpoint":"e3","Value":1e300}])";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
    bool numeric;  // sent through Update and UpdateGary
  };
  // Order matters: each body follows one that differs in size, fields or outcome. Leftovers from
  // reusing the batch would show in what the next body sends.
  const std::vector<Case> cases = {
      {"every field, long texts", first, 200, "success", true},
      {"fewer values and fields", R"([{"metric":"m","endpoint":"e"}])", 200, "success", true},
      {"text fallback after a partly read first value",
       R"([{"Metric":"app.state","Endpoint":"h","Tags":"t=1","Value":"up"}])", 200, "success",
       false},
      {"refused after the first value", R"([{"Metric":"m","Endpoint":"e","Value":1},null])", 400,
       "metric and endpoint is null", false},
      {"a mismatch half-way", R"([{"Metric":"m","Endpoint":"e","Value":1},{"Tags":5}])", 400,
       "value type is not float64 or string", false},
      {"nulls read as empty values, then refused", "[null,null,null]", 400,
       "metric and endpoint is null", false},
      {"5000 values", many, 200, "success", true},
      {"one value after it",
       R"([{"Endpoint":"e","Metric":"after","Tags":"x=y","Value":-2.5,"Frequency":60}])", 200,
       "success", true},
      {"the first body again", first, 200, "success", true},
      {"a body over 1 MiB", large, 200, "success", true},
      {"fewer values after it", R"([{"metric":"m","endpoint":"e","value":3}])", 200, "success",
       true},
  };
  // Gray is on, so each numeric body is checked at both services and in both log tags.
  setGray(true);
  httplib::Client cli("127.0.0.1", api.port());
  // One keep-alive client, so all bodies travel on the same server connection.
  cli.set_keep_alive(true);
  cli.set_read_timeout(120, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->Clear();
    gray->Clear();
    LogCapture caseLogs;
    auto r = cli.Post("/api/update", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply);
    // Text fallbacks and refusals must reach neither service through Update.
    if (!c.numeric) {
      EXPECT_TRUE(peer->Updates().empty());
      EXPECT_TRUE(gray->Updates().empty());
      continue;
    }
    std::vector<tessal3::TransferRequest::MetricValue> fresh;
    // The reference is the body read independently into a list of messages, with null elements
    // read as empty messages. The expected request is built from that list.
    ASSERT_TRUE(message::tessal3::FromJsonArray(c.body, &fresh, nullptr,
                                                message::tessal3::JsonNulls::kEmptyMessage)
                    .ok());
    for (auto [service, tag] :
         {std::pair{peer.get(), "[grpc][Update]"}, std::pair{gray.get(), "[grpc][UpdateGary]"}}) {
      SCOPED_TRACE(tag);
      auto got = service->Updates();
      ASSERT_EQ(got.size(), 1u);
      tessal3::TransferRequest want;
      // The session identifier is generated per request, so it is copied from what was sent. Ip
      // and token are the fixed values of the test environment.
      want.set_sessionid(got[0].sessionid());
      want.set_ip(rpctest::kIp);
      for (const auto& v : fresh) *want.add_metricvalues() = v;
      want.set_token(rpctest::kToken);
      // Compares serialized bytes, so field presence and values must match exactly, not just print
      // alike.
      EXPECT_EQ(got[0].SerializeAsString(), want.SerializeAsString());
      auto logged = caseLogs.Matching(std::string(tag) + " request to transfer: ");
      ASSERT_EQ(logged.size(), 1u);
      // The log line must carry the service's address and the expected request rendered by
      // LogText, so the log cannot show stale values either.
      EXPECT_EQ(logged[0], std::string(tag) + " request to transfer: " + service->address() +
                               ",body: " + message::tessal3::LogText(want));
    }
  }
}

// ---- POST "/api/upload" ----

std::string uploadBody(const std::string& values, const std::string& extra = "") {
  // Wraps values in a batch with a fixed SessionId, Ip and Token. extra goes after the array,
  // inside the object.
  return R"({"SessionId":"s-1","Ip":"10.9.9.9","Token":"Snd3rT0k3n","MetricValues":[)" + values +
         "]" + extra + "}";
}

std::string value(const std::string& metric, const std::string& endpoint,
                  const std::string& tags = "", const std::string& ts = "1700000000") {
  // Value is always 1.5. ts is inserted unquoted, so "0" yields a numeric Timestamp of 0.
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
         R"(","Value":1.5,"Timestamp":)" + ts + "}";
}

// Each value in an upload is checked in order, and the first failing check decides the RetCode.
// The reply echoes SessionId and Total, the number of values in the batch. A refused batch raises
// ThirdPartFailedNum by one and sends nothing.
TEST_F(IngestTest, UploadChecksEachValueInOrder) {
  struct Case {
    std::string values;
    int code;  // 0: accepted
    std::string message;
    // Number of values in the case's batch, echoed as Total, whether accepted or refused.
    int total = 1;
  };
  const std::string ok = value("sys.host.cpu", "h");
  // One bad value refuses the whole batch; "ok" followed by "sys-host.cpu" reports Total 2. In
  // C++, "h\\nx" is the JSON escape \n, so the endpoint holds a newline. That case gets the
  // endpoint code although "Bad-Name" would also fail the metric check. A null element is counted
  // in Total. The last case has an invalid byte in the metric and no Value.
  const std::vector<Case> cases = {
      {ok, 0, "ok"},
      {value("a_b_c", "h", "a=b,c") + "," + value("x.y.z", "h", "a=b"), 0, "ok", 2},
      {value("cpu.usage", "h"), 110111, "metric invalid"},
      {value("Sys.host.cpu", "h"), 110111, "metric invalid"},
      {value("sys..cpu", "h"), 110111, "metric invalid"},
      {ok + "," + value("sys-host.cpu", "h"), 110111, "metric invalid", 2},
      {value("sys.host.cpu", "h", "a="), 110113, "tags invalid, not in a=b format"},
      {value("sys.host.cpu", "h", "=b"), 110113, "tags invalid, not in a=b format"},
      {value("sys.host.cpu", "h", "ab"), 110113, "tags invalid, not in a=b format"},
      {value("sys.host.cpu", "h", "a:b=c"), 110113, "tags invalid, not in a=b format"},
      {value("sys.host.cpu", "h", "", "0"), 110112, "timestamp invalid, less than or equal zero"},
      {value("Bad-Name", "h\\nx"), 110110, "Endpoint contains invalid character, /n or |"},
      {value("sys.host.cpu", "h|x"), 110110, "Endpoint contains invalid character, /n or |"},
      {value("", "h"), 110103, "metric or endpoint is null"},
      {ok + ",null", 110103, "metric or endpoint is null", 2},
      {"{\"Metric\":\"sys.host.cpu\xff\",\"Endpoint\":\"h\",\"Timestamp\":1}", 110111,
       "metric invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    peer->Clear();
    // The counter is global, so each case compares against its own snapshot.
    int64_t failed = ThirdPartFailedNum.load();
    Reply r = upload(uploadBody(c.values));
    const int total = c.total;
    // Keys come in alphabetical order; accepted and check-refused replies have no Valid field.
    EXPECT_EQ(r.body, R"({"Message":")" + c.message + R"(","RetCode":)" + std::to_string(c.code) +
                          R"(,"SessionId":"s-1","Total":)" + std::to_string(total) + "}");
    EXPECT_EQ(r.type, "application/json; charset=utf-8");
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(ThirdPartFailedNum.load(), failed);
      auto sent = peer->Updates();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].metricvalues_size(), total);
      EXPECT_EQ(sent[0].token(), "Snd3rT0k3n");
      EXPECT_EQ(sent[0].ip(), "10.9.9.9");
      EXPECT_EQ(sent[0].sessionid(), "s-1");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
      EXPECT_EQ(peer->CallCount(), 0u);
    }
  }
  // Refusals from these checks write no "[http][Upload]" log line.
  EXPECT_TRUE(logs.Matching("[http][Upload]").empty());
}

TEST_F(IngestTest, UploadRelayOutcomes) {
  const std::string one = value("sys.host.cpu", "h");
  const std::string three = one + "," + one + "," + one;

  // No token: the checks pass and the relay refuses.
  int64_t failed = ThirdPartFailedNum.load();
  // No Token: every value passes its checks, but the relay refuses with 110107, and the reply adds
  // "Valid":0.
  Reply r = upload(R"({"SessionId":"s-1","MetricValues":[)" + one + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"Third part request token is empty","RetCode":110107,)"
                    R"("SessionId":"s-1","Total":1,"Valid":0})");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
  EXPECT_EQ(peer->CallCount(), 0u);

  // No SessionId: answered as empty, sent with a fresh identifier.
  r = upload(R"({"Token":"Snd3rT0k3n","MetricValues":[)" + one + "]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})");
  ASSERT_EQ(peer->Updates().size(), 1u);
  // A missing SessionId is answered as empty, while the batch is sent with a fresh version-4 UUID
  // and the environment's Ip.
  EXPECT_TRUE(std::regex_match(peer->Updates()[0].sessionid(), kUuid4));
  EXPECT_EQ(peer->Updates()[0].ip(), rpctest::kIp);

  // Refused in part: still "ok"; the invalid count is kept.
  peer->SetInvalid(1);
  r = upload(uploadBody(three));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":3})");
  EXPECT_EQ(rpc::ThirdPartInvalidPoints.load(), 1);

  // Refused in whole.
  peer->SetInvalid(BackendPeer::kAllInvalid);
  failed = ThirdPartFailedNum.load();
  r = upload(uploadBody(three));
  EXPECT_EQ(r.status, 400);
  // When every point is refused, the reply is 110109 with the totals spelled out in Message, and
  // the failure counter rises.
  EXPECT_EQ(r.body, R"({"Invalid":3,"Message":"points total:3,invalid num:3","RetCode":110109,)"
                    R"("SessionId":"s-1","Total":3,"Valid":0})");
  EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
  peer->SetInvalid(0);

  // An empty batch passes and sends nothing, to either service.
  setGray(true);
  peer->Clear();
  // Unlike an empty update array with gray on, an empty upload batch calls neither service.
  r = upload(uploadBody(""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Message":"ok","RetCode":0,"SessionId":"s-1","Total":0})");
  EXPECT_EQ(peer->CallCount() + gray->CallCount(), 0u);

  // The gray copy carries the primary's filled-in Ip and SessionId.
  r = upload(R"({"Token":"Snd3rT0k3n","MetricValues":[)" + one + "]}");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(peer->Updates().size(), 1u);
  ASSERT_EQ(gray->Updates().size(), 1u);
  // The gray copy is byte-identical to the primary request, filled-in Ip and generated SessionId
  // included.
  EXPECT_EQ(gray->Updates()[0].SerializeAsString(), peer->Updates()[0].SerializeAsString());
  EXPECT_EQ(gray->Updates()[0].ip(), rpctest::kIp);
  EXPECT_TRUE(std::regex_match(gray->Updates()[0].sessionid(), kUuid4));

  // A failed gray relay is answered with its result; the primary has the batch.
  gray->SetMode(BackendPeer::Mode::kUnavailable);
  int64_t grayFailed = ThirdPartGrayFailedNum.load();
  failed = ThirdPartFailedNum.load();
  peer->Clear();
  r = upload(uploadBody(one));
  EXPECT_EQ(r.status, 400);
  // When gray fails, the reply holds Invalid, Message, SessionID and Total, with no RetCode. The
  // primary already has the batch, and only the gray failure counter rises.
  EXPECT_EQ(r.body, R"({"Invalid":0,"Message":"rpc error: code = Unavailable desc = backend peer )"
                    R"(unavailable","SessionID":"s-1","Total":1})");
  EXPECT_EQ(ThirdPartGrayFailedNum.load(), grayFailed + 1);
  EXPECT_EQ(ThirdPartFailedNum.load(), failed);
  EXPECT_EQ(peer->Updates().size(), 1u);
  setGray(false);

  // A peer that is down, and no instance at all.
  std::string down = peer->address();
  // With the peer stopped, only the RetCode and the start of the gRPC message are pinned.
  peer->Stop();
  r = upload(uploadBody(one));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find(R"("RetCode":110108)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("Message":"rpc error: code = Unavailable desc = )"), std::string::npos);
  // No transfer address gives 110105, and the batch is not sent.
  rpctest::SetTransfer("", 5);
  r = upload(uploadBody(one));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"Message":"get transfer addr from zk failed","RetCode":110105,)"
                    R"("SessionId":"s-1","Total":1,"Valid":0})");
  // The token must never appear in any log line written during this test.
  EXPECT_EQ(logs.All().find("Snd3rT0k3n"), std::string::npos);
}

// Each body either is not JSON, is cut short, has a field of the wrong type, or is not an object.
// Each gets 110102 with no SessionId or Total, counts as one failure, and logs one "json: " line.
// The token inside these bodies must not be copied into that line.
TEST_F(IngestTest, UploadBodyThatIsNotABatch) {
  const std::vector<std::string> bodies = {
      "",
      "hello",
      R"({"Token":"Snd3rT0k3n","MetricValues":[)",
      R"({"Token":"Snd3rT0k3n","MetricValues":[{"Metric":"a.b.c","Value":"Snd3rT0k3n"}]})",
      R"({"Token":12,"SessionId":"s"})",
      R"(["Snd3rT0k3n"])",
      "{\"Token\":\"Snd3rT0k3n\"}\xff",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    int64_t failed = ThirdPartFailedNum.load();
    LogCapture caseLogs;
    Reply r = upload(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})");
    EXPECT_EQ(ThirdPartFailedNum.load(), failed + 1);
    auto lines = caseLogs.Matching("[http][Upload] Invalid data Format: json: ");
    EXPECT_EQ(lines.size(), 1u) << caseLogs.All();
    EXPECT_EQ(caseLogs.All().find("Snd3rT0k3n"), std::string::npos) << caseLogs.All();
  }
  EXPECT_EQ(peer->CallCount(), 0u);
}

// ---- hostile bodies ----

// Sends a request head announcing `length` bytes and as much of the body as
// the server will take; the status line of the answer, or "" for none.
std::string statusOfOversized(int port, const std::string& path, size_t length) {
  // A raw socket lets the head announce any Content-Length and the body be streamed until the
  // server stops taking it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 60-second send and receive timeouts, so a server that stops reading or never answers ends the
  // loop or recv instead of hanging the test.
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "";
  }
  // The head carries the first body byte "[", which is why the count of sent bytes starts at 1.
  std::string head = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(length) + "\r\n\r\n[";
  (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The rest of the body, until the server stops reading or all is sent.
  std::string chunk(1 << 20, ' ');
  // Sends 1 MiB chunks of spaces, with the last one trimmed to what remains. Any failed or
  // timed-out send (n <= 0) stops the loop.
  for (size_t sent = 1; sent < length;) {
    ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), length - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[256];
  // Reads up to 255 bytes of the answer and returns only the status line, up to the first CRLF.
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  close(fd);
  if (n <= 0) return "";
  std::string got(buf, static_cast<size_t>(n));
  return got.substr(0, got.find("\r\n"));
}

// Each hostile body must be refused with the route's format error. The next good request on both
// routes must still succeed, so a refusal leaves the server working.
TEST_F(IngestTest, HostileBodiesAreRefusedAndTheNextRequestSucceeds) {
  const std::string good = R"([{"Metric":"m","Endpoint":"e","Value":1}])";
  const std::string goodUpload = uploadBody(value("sys.host.cpu", "h"));
  // 100000 nested arrays. deepObject is 100000 unclosed nested objects. The C string is an invalid
  // UTF-8 sequence, and the string built with an explicit length 3 keeps its embedded NUL byte.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string deepObject;
  for (int i = 0; i < 100000; ++i) deepObject += R"({"MetricValues":)";
  const std::vector<std::string> bodies = {"not json at all", deep, deepObject, "\xc3\x28\xa0\xa1",
                                           std::string("[\0]", 3)};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20));
    Reply r = update(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "value type is not float64 or string");
    r = upload(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"Message":"Invalid data Format","RetCode":110102})");
    EXPECT_EQ(update(good).body, "success");
    EXPECT_EQ(upload(goodUpload).status, 200);
  }

  for (const char* path : {"/api/update", "/api/upload"}) {
    SCOPED_TRACE(path);
    size_t calls = peer->CallCount();
    // Announces 40 MiB (40 << 20 bytes). Both routes must answer 413 and must not call the
    // primary.
    EXPECT_EQ(statusOfOversized(api.port(), path, size_t{40} << 20),
              "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(peer->CallCount(), calls);
    EXPECT_EQ(update(good).body, "success");
    EXPECT_EQ(upload(goodUpload).status, 200);
  }
}

// ---- many posters at once ----

TEST_F(IngestTest, ParallelPostersAreAllAnsweredAndEveryValueArrivesOnce) {
  // 64 threads post 1000 values each at the same time, 64000 values in all.
  constexpr int kPosters = 64, kValues = 1000;
  peer->Clear();
  std::vector<std::thread> posters;
  std::vector<Reply> replies(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      std::string body = "[";
      for (int i = 0; i < kValues; ++i) {
        if (i) body += ",";
        // The poster number in the metric and the index in the tags make each value's metric/tags
        // key unique.
        body += R"({"Metric":"app.poster)" + std::to_string(p) + R"(","Endpoint":"e","Tags":"i=)" +
                std::to_string(i) + R"(","Value":)" + std::to_string(i) + "}";
      }
      body += "]";
      // Each thread writes only replies[p], its own slot in the pre-sized vector.
      replies[p] = update(body);
    });
  }
  for (auto& t : posters) t.join();
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "success");
  }
  std::set<std::string> seen;
  size_t n = 0;
  for (const auto& v : valuesOf(peer->Updates())) {
    ++n;
    seen.insert(v.metric() + "/" + v.tags());
  }
  // The total count and the distinct-key count must both be 64000. Together they show no value was
  // lost or sent twice.
  EXPECT_EQ(n, static_cast<size_t>(kPosters * kValues));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPosters * kValues));
}

}  // namespace
}  // namespace agent::http
