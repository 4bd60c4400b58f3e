// Writing the JSON form: numbers as ECMAScript writes them, escapes, zero
// members left out, non-finite numbers refused; the metric values' own
// writer agrees with the general one.
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brisca/brisca.pb.h"
#include "message/tessal3/json.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {
namespace {

using ::tessal3::TransferRequest;
using MetricValue = ::tessal3::TransferRequest::MetricValue;

// Runs ToJson and records a test failure carrying the error text when it fails. It then returns an
// empty string, so the caller's own comparison also fails instead of reading a failed result.
std::string Json(const google::protobuf::Message& m) {
  auto r = ToJson(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

// The same message as a dynamic message, which the writer and the reader can
// handle only through reflection.
class Dynamic {
 public:
  // Makes a new message of the same descriptor from the factory's prototype and copies m into it.
  // The copy is not the generated class, so only the writer's reflective handling can serve it.
  std::unique_ptr<google::protobuf::Message> Of(const google::protobuf::Message& m) {
    std::unique_ptr<google::protobuf::Message> d(factory_.GetPrototype(m.GetDescriptor())->New());
    d->CopyFrom(m);
    return d;
  }
  // Returns an empty dynamic message of the given type. The message is built from a prototype
  // owned by factory_, so it must be destroyed before this object.
  std::unique_ptr<google::protobuf::Message> New(const google::protobuf::Descriptor* type) {
    return std::unique_ptr<google::protobuf::Message>(factory_.GetPrototype(type)->New());
  }

 private:
  // Owns every prototype that Of and New build from. It is declared last in the class and is
  // shared by all messages one Dynamic object makes.
  google::protobuf::DynamicMessageFactory factory_;
};

// Each number is written three ways: through the generated MetricValue, through its dynamic copy
// and through Point. All three must give the same text. For example, 1e-6 is spelled out as
// "0.000001" but 1e-7 becomes "1e-7". Likewise 1e20 is spelled out in full while 1e21 turns into
// "1e+21".
TEST(JsonWrite, NumbersAsEcmaScriptWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {5, "5"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1e-7, "-1e-7"},
  };
  Dynamic dyn;
  for (const Case& c : cases) {
    MetricValue v;
    v.set_value(c.v);
    // Every case here is nonzero, so Value is the only member written.
    const std::string want = std::string("{\"Value\":") + c.want + "}";
    EXPECT_EQ(Json(v), want) << c.want;
    EXPECT_EQ(Json(*dyn.Of(v)), want) << c.want;  // the reflective path
    ::tessal3::Point p;                           // another double field, no fast path
    p.set_value(c.v);
    EXPECT_EQ(Json(p), want) << c.want;
  }
}

// NaN, +Inf and -Inf are each refused with a message naming the value. The refusal happens both
// inside a repeated message of TransferRequest and as a map value of ResultRow.
TEST(JsonWrite, NonFiniteNumbersRefused) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  const char* texts[] = {"json: unsupported value: NaN", "json: unsupported value: +Inf",
                         "json: unsupported value: -Inf"};
  for (int i = 0; i < 3; ++i) {
    TransferRequest req;
    req.set_sessionid("s");
    req.add_metricvalues()->set_value(1);
    req.add_metricvalues()->set_value(bad[i]);
    // out starts with a marker. The check below then shows that a refused write leaves the buffer
    // exactly as it was, even though a valid session id and a valid first value come before the
    // bad one.
    std::string out = "kept";
    common::Error err = AppendJson(req, &out);
    EXPECT_EQ(err.message(), texts[i]);
    EXPECT_EQ(out, "kept");  // nothing half-written
    EXPECT_FALSE(ToJson(req).ok());
    ::tessal3::ResultRow row;
    (*row.mutable_values())[3] = bad[i];
    EXPECT_EQ(ToJson(row).error().message(), texts[i]);
  }
}

TEST(JsonWrite, TextEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is no character
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(c.in, &out);
    EXPECT_EQ(out, c.want);
    MetricValue v;
    v.set_tags(c.in);
    EXPECT_EQ(Json(v), std::string("{\"Tags\":") + c.want + "}");
  }
}

// Members come in field order, not in the order of the set calls. Zero numbers, empty text and
// negative zero are all left out, so an untouched message writes "{}".
TEST(JsonWrite, MembersInFieldOrderAndZeroValuesLeftOut) {
  MetricValue v;
  EXPECT_EQ(Json(v), "{}");
  v.set_frequency(60);
  v.set_metric("sys.host.cpu");
  v.set_value(-0.0);  // zero, however it is signed
  v.set_timestamp(1700000000);
  v.set_endpoint("10.0.0.1");
  EXPECT_EQ(
      Json(v),
      R"({"Metric":"sys.host.cpu","Endpoint":"10.0.0.1","Timestamp":1700000000,"Frequency":60})");
  // The three new members land between the existing ones at their field positions, not at the end.
  v.set_tags("a=b");
  v.set_value(0.5);
  v.set_metrictype("gauge");
  const std::string full =
      R"({"Metric":"sys.host.cpu","Endpoint":"10.0.0.1","Tags":"a=b","Value":0.5,)"
      R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60})";
  EXPECT_EQ(Json(v), full);

  // An empty repeated field is left out entirely. Once it holds one element it is written as an
  // array of whole objects.
  TransferRequest req;
  req.set_ip("10.0.0.1");
  EXPECT_EQ(Json(req), R"({"Ip":"10.0.0.1"})");
  *req.add_metricvalues() = v;
  req.set_token("0123456789");
  EXPECT_EQ(Json(req),
            R"({"Ip":"10.0.0.1","MetricValues":[)" + full + R"(],"Token":"0123456789"})");

  ::tessal3::TransferStringRequest::MetricValue s;
  s.set_value("up");
  s.set_timestamp(-1);
  EXPECT_EQ(Json(s), R"({"Value":"up","Timestamp":-1})");
}

// Messages with no writer of their own go through reflection. Here the uint32 maximum comes out as
// the bare number 4294967295, not as text.
TEST(JsonWrite, OtherMessagesThroughReflection) {
  ::tessal3::MonitorItemsResponse resp;
  auto* item = resp.add_monitoritems();
  item->set_id(7);
  item->set_scriptname("a.sh,b.sh");
  item->set_scriptmd5("0123456789abcdef0123456789abcdef");
  resp.add_monitorprocesses()->set_processtype(2);
  resp.add_monitorports(22);
  resp.add_monitorports(4294967295u);
  EXPECT_EQ(Json(resp),
            R"({"MonitorItems":[{"Id":7,"ScriptName":"a.sh,b.sh",)"
            R"("ScriptMD5":"0123456789abcdef0123456789abcdef"}],)"
            R"("MonitorProcesses":[{"ProcessType":2}],"MonitorPorts":[22,4294967295]})");

  ::tessal3::Point p;  // map keys in ascending order
  (*p.mutable_tags())["b"] = "2";
  (*p.mutable_tags())["a<"] = "1";
  EXPECT_EQ(Json(p), R"({"Tags":{"a\u003c":"1","b":"2"}})");
  ::tessal3::ResultRow row;  // integer keys as text, ordered as text
  (*row.mutable_values())[10] = 1.5;
  (*row.mutable_values())[9] = 2;
  (*row.mutable_values())[-1] = 0;
  // Keys compare as text, so "-1" < "10" < "9" and key 10 comes before key 9.
  EXPECT_EQ(Json(row), R"({"Values":{"-1":0,"10":1.5,"9":2}})");

  ::tessal3::ResenderRequest rs;  // bytes as base64, enumerations as numbers
  rs.set_metricvalue(std::string("\x00\xff", 2));
  rs.set_module(::tessal3::JUDGE);
  EXPECT_EQ(Json(rs), R"({"MetricValue":"AP8=","Module":2})");
  // A number outside the enumeration's declared values is still written as that number.
  rs.set_module(static_cast<::tessal3::ReceivingMoudle>(12));
  EXPECT_EQ(Json(rs), R"({"MetricValue":"AP8=","Module":12})");

  ::tessal3::FetcherTopNRequest top;
  top.set_isascend(true);
  top.set_topn(-5);
  // TopN comes before IsAscend even though it was set after, which again follows field order.
  EXPECT_EQ(Json(top), R"({"TopN":-5,"IsAscend":true})");

  ::tessal3::AlarmPushWarnRequest push;  // an empty nested message is still there
  push.mutable_pushinfo();
  EXPECT_EQ(Json(push), R"({"pushinfo":{}})");

  brisca::Head head;  // proto2: set fields are written, zero or not
  head.set_magic_flag(0);
  head.set_session_no("");
  EXPECT_EQ(Json(head), R"({"magic_flag":0,"session_no":""})");
}

// AppendJsonArray accepts both a std::vector and a repeated field, and an empty input gives "[]".
// When any element is refused, the output is left as it was before the call, "x" here.
TEST(JsonWrite, ArraysOfMessages) {
  std::vector<MetricValue> list(2);
  list[0].set_metric("a");
  list[1].set_value(2);
  std::string out;
  ASSERT_TRUE(AppendJsonArray(list, &out).ok());
  EXPECT_EQ(out, R"([{"Metric":"a"},{"Value":2}])");
  TransferRequest req;
  out.clear();
  ASSERT_TRUE(AppendJsonArray(req.metricvalues(), &out).ok());
  EXPECT_EQ(out, "[]");
  req.add_metricvalues()->set_value(std::nan(""));
  out = "x";
  EXPECT_FALSE(AppendJsonArray(req.metricvalues(), &out).ok());
  EXPECT_EQ(out, "x");
}

// The metric values' writer without reflection gives the bytes the general
// writer gives, for values of every shape.
TEST(JsonWrite, FastWriterAgreesWithTheGeneralOne) {
  // The fixed seed makes every run produce the same 5000 cases, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  // Joins zero to three random pieces. This makes empty (left-out) text common and mixes escapes,
  // multibyte characters and invalid bytes within one string.
  auto text = [&rng]() {
    static const std::string pieces[] = {"",   "a",    "sys.host.cpu", "<&>",  "\"",          "\\",
                                         "\n", "\x01", "\xc3\xa9",     "\xff", "\xe2\x80\xa8"};
    std::string s;
    for (int i = rng() % 4; i > 0; --i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  // Picks one of six shapes: zero, a whole number within ±1e6, or an arbitrary bit pattern
  // (non-finite ones become 1.0, since they would be refused). The other three are a small integer
  // scaled by 2^-100 to 2^99, negative zero, or a value with three decimals.
  auto number = [&rng]() {
    switch (rng() % 6) {
      case 0:
        return 0.0;
      case 1:
        return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000);
      case 2: {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? d : 1.0;
      }
      case 3:
        return std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 200) - 100);
      case 4:
        return -0.0;
      default:
        return (rng() % 100000) / 1000.0;
    }
  };
  Dynamic dyn;
  for (int i = 0; i < 5000; ++i) {
    MetricValue v;
    v.set_metric(text());
    v.set_endpoint(text());
    v.set_tags(text());
    v.set_value(number());
    // Shifting a random signed value right by 0 to 63 bits spreads magnitudes from the full 64-bit
    // range down to 0 or -1.
    v.set_timestamp(static_cast<int64_t>(rng()) >> (rng() % 64));
    v.set_metrictype(text());
    // Frequency is zero about two times in three, so the left-out case is exercised often.
    v.set_frequency(rng() % 3 ? 0 : static_cast<int64_t>(rng() % 600));
    // ASSERT stops at the first disagreement, so a failure reports a single case.
    ASSERT_EQ(Json(v), Json(*dyn.Of(v)));
    ::tessal3::TransferStringRequest::MetricValue s;
    s.set_metric(v.metric());
    s.set_value(text());
    s.set_timestamp(v.timestamp());
    ASSERT_EQ(Json(s), Json(*dyn.Of(s)));
  }
}

}  // namespace
}  // namespace message::tessal3
