// Reading the JSON form: name matching, duplicates, null, strict integers,
// the first mismatch in document order with the rest still filled, syntax
// errors, and arbitrary bytes.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brisca/brisca.pb.h"
#include "message/tessal3/json.h"
#include "message/tessal3/text.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace message::tessal3 {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::tessal3::TransferRequest;
using MetricValue = ::tessal3::TransferRequest::MetricValue;
using StringMetricValue = ::tessal3::TransferStringRequest::MetricValue;

// Member names are matched to field names regardless of letter case. Unknown members such as
// "Other" are skipped however deeply nested, and 15e-1 reads as 1.5. LogText then prints in field
// order, whatever order or case the input used.
TEST(JsonRead, MemberNamesInAnyLetterCase) {
  const char* texts[] = {
      R"({"Metric":"m","Endpoint":"e","Tags":"a=b","Value":1.5,"Timestamp":7,"MetricType":"gauge","Frequency":60})",
      R"({"metric":"m","endpoint":"e","tags":"a=b","value":1.5,"timestamp":7,"metrictype":"gauge","frequency":60})",
      R"({"METRIC":"m","ENDPOINT":"e","TAGS":"a=b","VALUE":1.5,"TIMESTAMP":7,"METRICTYPE":"gauge","FREQUENCY":60})",
      R"( { "mEtRiC" : "m" , "Endpoint":"e","Tags":"a=b","Value":15e-1,"Timestamp":7,
            "MetricType":"gauge","Frequency":60,"Other":{"x":[1,{"y":null}]} } )",
  };
  for (const char* t : texts) {
    MetricValue v;
    ASSERT_TRUE(FromJson(t, &v).ok()) << t;
    EXPECT_EQ(LogText(v),
              "Metric: \"m\" Endpoint: \"e\" Tags: \"a=b\" Value: 1.5 Timestamp: 7 "
              "MetricType: \"gauge\" Frequency: 60")
        << t;
  }
  ::tessal3::AgentHeartbeatRequest hb;
  // "agentVersion" only matches AgentVersion when case is ignored.
  ASSERT_TRUE(FromJson(R"({"ip":"h","SESSIONID":"s","agentVersion":"2.3.10"})", &hb).ok());
  EXPECT_EQ(LogText(hb), "Ip: \"h\" SessionId: \"s\" AgentVersion: \"2.3.10\"");
  // Decoding {} into the already filled message leaves it empty, so each decode replaces the
  // message.
  ASSERT_TRUE(FromJson("{}", &hb).ok());
  EXPECT_EQ(hb.ByteSizeLong(), 0u);
}

// No protocol message has two fields that differ only in letter case, so a
// test type shows that an exact match wins over an earlier case-blind one.
TEST(JsonRead, ExactNameBeforeCaseBlindName) {
  // A type built at runtime, because the two fields differ only in case.
  google::protobuf::FileDescriptorProto file;
  file.set_name("case_test.proto");
  file.set_syntax("proto2");
  auto* type = file.add_message_type();
  type->set_name("Twins");
  for (auto [name, number] : {std::pair{"abc", 1}, std::pair{"ABC", 2}}) {
    auto* f = type->add_field();
    f->set_name(name);
    f->set_number(number);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  google::protobuf::DescriptorPool pool;
  // BuildFile returns null when the descriptor is invalid.
  ASSERT_NE(pool.BuildFile(file), nullptr);
  google::protobuf::DynamicMessageFactory factory;
  std::unique_ptr<google::protobuf::Message> m(
      factory.GetPrototype(pool.FindMessageTypeByName("Twins"))->New());
  // "ABC" matches field 2 exactly. "Abc" has no exact match, so it goes case-blind to "abc", the
  // first declared. The output follows field number, not input order.
  ASSERT_TRUE(FromJson(R"({"ABC":"upper","Abc":"mixed"})", m.get()).ok());
  EXPECT_EQ(LogText(*m), "abc: \"mixed\" ABC: \"upper\"");
  // "aBC" has no exact match and lands on "abc", overwriting "lower". ABC stays empty because this
  // decode started from an empty message.
  ASSERT_TRUE(FromJson(R"({"abc":"lower","aBC":"mixed"})", m.get()).ok());
  EXPECT_EQ(LogText(*m), "abc: \"mixed\"");
}

TEST(JsonRead, DuplicatesNullAndStartingEmpty) {
  MetricValue v;
  v.set_endpoint("left over");
  // A later duplicate wins, also when it is spelled differently: "metric" overrides "Metric", and
  // VALUE overrides Value.
  ASSERT_TRUE(FromJson(R"({"Metric":"a","metric":"b","Value":1,"VALUE":2})", &v).ok());
  EXPECT_EQ(v.metric(), "b");
  EXPECT_EQ(v.value(), 2);
  EXPECT_EQ(v.endpoint(), "");  // the message is replaced, not merged

  // A null member leaves its field unset.
  ASSERT_TRUE(FromJson(R"({"Metric":null,"Value":null,"Timestamp":null,"Tags":"t"})", &v).ok());
  EXPECT_EQ(LogText(v), "Tags: \"t\"");
  // A null after a value does not clear the field, so "a" is kept.
  ASSERT_TRUE(FromJson(R"({"Metric":"a","Metric":null})", &v).ok());
  EXPECT_EQ(v.metric(), "a");
  // A top-level null decodes as an empty message.
  ASSERT_TRUE(FromJson("null", &v).ok());
  EXPECT_EQ(v.ByteSizeLong(), 0u);

  TransferRequest req;
  // A repeated member given twice keeps only the second list, with two elements whose first is
  // "b". The lists are not appended.
  ASSERT_TRUE(
      (FromJson(R"({"MetricValues":[{"Metric":"a"}],"MetricValues":[{"Metric":"b"},{}]})", &req))
          .ok());
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "b");
  // The decode starts empty, so a null list leaves no values while Token is still read.
  ASSERT_TRUE(FromJson(R"({"MetricValues":null,"Token":"0123456789"})", &req).ok());
  EXPECT_EQ(req.metricvalues_size(), 0);
  EXPECT_EQ(req.token(), "0123456789");
}

// One expected mismatch. The JSON kind is what was found, and the path is dotted with [i] for list
// indexes. The field is the bare name: for a bad list element the path ends in [i] and the field
// is the list's name.
struct Mismatch {
  const char* what;
  std::string json;
  JsonKind found;
  const char* path;
  const char* field;
};

// Every case decodes into a TransferRequest; the expected mismatch is the
// first in document order.
TEST(JsonRead, TypeMismatches) {
  // Integers accept neither a fraction nor an exponent, even for the integral 1e3. 2^63 is one
  // past INT64_MAX, and 1e400 overflows a double. A top-level array gives an empty path and field.
  const Mismatch cases[] = {
      {"fraction for an integer", R"({"MetricValues":[{"Timestamp":1.5}]})", JsonKind::kNumber,
       "MetricValues[0].Timestamp", "Timestamp"},
      {"exponent for an integer", R"({"MetricValues":[{"Frequency":1e3}]})", JsonKind::kNumber,
       "MetricValues[0].Frequency", "Frequency"},
      {"text for an integer", R"({"MetricValues":[{"Timestamp":"12"}]})", JsonKind::kString,
       "MetricValues[0].Timestamp", "Timestamp"},
      {"2^63 for int64", R"({"MetricValues":[{"Timestamp":9223372036854775808}]})",
       JsonKind::kNumber, "MetricValues[0].Timestamp", "Timestamp"},
      {"text for a double", R"({"MetricValues":[{"Value":"5"}]})", JsonKind::kString,
       "MetricValues[0].Value", "Value"},
      {"bool for a double", R"({"MetricValues":[{"Value":true}]})", JsonKind::kBool,
       "MetricValues[0].Value", "Value"},
      {"double out of range", R"({"MetricValues":[{"Value":1e400}]})", JsonKind::kNumber,
       "MetricValues[0].Value", "Value"},
      {"number for text", R"({"Token":12345})", JsonKind::kNumber, "Token", "Token"},
      {"object for text", R"({"Ip":{"a":1}})", JsonKind::kObject, "Ip", "Ip"},
      {"object for a list", R"({"MetricValues":{"Metric":"a"}})", JsonKind::kObject, "MetricValues",
       "MetricValues"},
      {"text element of a message list", R"({"MetricValues":["a"]})", JsonKind::kString,
       "MetricValues[0]", "MetricValues"},
      {"null element", R"({"MetricValues":[{"Metric":"a"},null]})", JsonKind::kNull,
       "MetricValues[1]", "MetricValues"},
      {"first in document order", R"({"MetricValues":[{"Value":"x"},{"Timestamp":"y"}],"Ip":1})",
       JsonKind::kString, "MetricValues[0].Value", "Value"},
      {"array at the top", "[]", JsonKind::kArray, "", ""},
  };
  for (const Mismatch& c : cases) {
    TransferRequest req;
    JsonMismatch m;
    // A fresh request per case. The error is expected to start with the fixed "json: cannot
    // unmarshal " prefix, which rfind at position 0 checks.
    common::Error err = FromJson(c.json, &req, &m);
    EXPECT_FALSE(err.ok()) << c.what;
    EXPECT_EQ(m.found, c.found) << c.what;
    EXPECT_EQ(m.path, c.path) << c.what;
    EXPECT_EQ(m.field, c.field) << c.what;
    EXPECT_EQ(err.message().rfind("json: cannot unmarshal ", 0), 0u) << err.message();
  }
}

// The place of a mismatch as numbers, which callers decide by: the element of
// a top-level list that holds it, and whether the mismatched value is a member
// of that element (or of the top-level message) itself.
TEST(JsonRead, MismatchPlaceAsNumbers) {
  // Each case names the list or message type to decode into. element is the index in the top-level
  // list, or -1 when the decode is not a list or nothing points into one. direct is true only when
  // the mismatched value is a member of that element or of the top-level message.
  enum Decode { kValues, kItemsList, kRowsList, kBatch };
  struct Case {
    Decode decode;
    std::string json;
    const char* path;
    int64_t element;
    bool direct;
  } cases[] = {
      {kValues, R"([{"Value":1},{"Value":"up"}])", "[1].Value", 1, true},
      {kValues, R"([{"Metric":"m"},{"Metric":5}])", "[1].Metric", 1, true},
      {kValues, R"([{"Value":1},"up"])", "[1]", 1, false},
      {kValues, R"("up")", "", -1, false},
      {kItemsList, R"([{},{"MonitorPorts":"x"}])", "[1].MonitorPorts", 1, true},
      {kItemsList, R"([{"MonitorPorts":[1,"x"]}])", "[0].MonitorPorts[1]", 0, false},
      {kItemsList, R"([{"MonitorItems":[{"Id":"x"}]}])", "[0].MonitorItems[0].Id", 0, false},
      {kRowsList, R"([{"Values":{"1":"x"}}])", "[0].Values{}", 0, false},
      {kRowsList, R"([{"Values":[]}])", "[0].Values", 0, true},
      {kBatch, R"({"Token":5})", "Token", -1, true},
      {kBatch, R"({"MetricValues":{}})", "MetricValues", -1, true},
      {kBatch, R"({"MetricValues":[{"Value":"x"}]})", "MetricValues[0].Value", -1, false},
      {kBatch, R"({"MetricValues":[5]})", "MetricValues[0]", -1, false},
      {kBatch, "[]", "", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    JsonMismatch m;
    common::Error err;
    if (c.decode == kValues) {
      std::vector<MetricValue> list;
      err = FromJsonArray(c.json, &list, &m);
    } else if (c.decode == kItemsList) {
      std::vector<::tessal3::MonitorItemsResponse> list;
      err = FromJsonArray(c.json, &list, &m);
    } else if (c.decode == kRowsList) {
      std::vector<::tessal3::ResultRow> list;
      err = FromJsonArray(c.json, &list, &m);
    } else {
      TransferRequest req;
      err = FromJson(c.json, &req, &m);
    }
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(m.path, c.path);
    EXPECT_EQ(m.element, c.element);
    EXPECT_EQ(m.direct, c.direct);
  }
  // A fresh JsonMismatch. After a syntax error element stays -1 and direct false.
  JsonMismatch m;  // a syntax error or success leaves no place
  std::vector<MetricValue> list;
  EXPECT_FALSE(FromJsonArray(R"([{"Value":"x"},)", &list, &m).ok());
  EXPECT_EQ(m.element, -1);
  EXPECT_FALSE(m.direct);
}

TEST(JsonRead, WhatFitsIsStillFilled) {
  TransferRequest req;
  JsonMismatch m;
  // The first mismatch is the one reported, and decoding goes on. Element 0 keeps Metric and
  // Timestamp around its bad Value, element 1 is read, and after the bad Token, Ip is still
  // filled.
  common::Error err =
      FromJson(R"({"SessionId":"s","MetricValues":[{"Metric":"a","Value":"x","Timestamp":3},)"
               R"({"Metric":"b","Value":2}],"Token":7,"Ip":"h"})",
               &req, &m);
  EXPECT_EQ(err.message(),
            "json: cannot unmarshal string into field MetricValues[0].Value of type double");
  EXPECT_EQ(LogText(req),
            "SessionId: \"s\" Ip: \"h\" MetricValues { Metric: \"a\" Timestamp: 3 } "
            "MetricValues { Metric: \"b\" Value: 2 }");

  ::tessal3::MonitorItemsResponse resp;  // a bad element is left out of a number list
  // In a number list, each bad element is dropped on its own: -1 and 4294967296 are outside
  // uint32, and "x" and null have the wrong kind. The path names the first bad one, and 22, 80 and
  // 4294967295 remain.
  err = FromJson(R"({"MonitorPorts":[22,-1,80,4294967296,"x",4294967295,null]})", &resp, &m);
  EXPECT_EQ(m.path, "MonitorPorts[1]");
  ASSERT_EQ(resp.monitorports_size(), 3);
  EXPECT_EQ(resp.monitorports(2), 4294967295u);
}

TEST(JsonRead, IntegerBounds) {
  MetricValue v;
  // Both int64 extremes are accepted exactly.
  ASSERT_TRUE(
      (FromJson(R"({"Timestamp":9223372036854775807,"Frequency":-9223372036854775808})", &v)).ok());
  EXPECT_EQ(v.timestamp(), INT64_MAX);
  EXPECT_EQ(v.frequency(), INT64_MIN);
  // -0 is accepted as 0 for an int64 field.
  ASSERT_TRUE(FromJson(R"({"Timestamp":-0,"Value":-0})", &v).ok());
  EXPECT_EQ(v.timestamp(), 0);
  // One below INT64_MIN is refused.
  EXPECT_FALSE(FromJson(R"({"Timestamp":-9223372036854775809})", &v).ok());

  ::tessal3::MonitorProcess p;  // int32
  // The int32 limits: the minimum is accepted, and 2^31 is one too many.
  ASSERT_TRUE(FromJson(R"({"ProcessType":-2147483648})", &p).ok());
  EXPECT_FALSE(FromJson(R"({"ProcessType":2147483648})", &p).ok());
  ::tessal3::AlarmPushWarnRequest push;  // uint32 inside a nested message
  JsonMismatch m;
  // For an unsigned field -0 is refused, unlike int64. The path joins nested names with a dot.
  EXPECT_FALSE(FromJson(R"({"pushinfo":{"Authkey":-0}})", &push, &m).ok());
  EXPECT_EQ(m.path, "pushinfo.Authkey");

  ::tessal3::Point pt;  // a double far below the smallest is zero, as the number rounds
  // Values far below the smallest double become 0 without error, whether written with an exponent
  // or as a long decimal. Values beyond the largest double, either sign, are refused.
  ASSERT_TRUE(FromJson(R"({"Value":1e-400})", &pt).ok());
  EXPECT_EQ(pt.value(), 0);
  ASSERT_TRUE(FromJson(R"({"Value":0.000000000000000000000000000000000000000000000000000000000)"
                       R"(000000000000000000000000000000000000000000000000000000000000000000000)"
                       R"(000000000000000000000000000000000000000000000000000000000000000000000)"
                       R"(000000000000000000000000000000000000000000000000000000000000000000000)"
                       R"(000000000000000000000000000000000000000000000000000000000000000000001})",
                       &pt)
                  .ok());
  EXPECT_FALSE(FromJson(R"({"Value":-1e309})", &pt).ok());
  EXPECT_FALSE(
      FromJson(R"({"Value":10000000000000000000000000000000000000000000000000000000000)"
               R"(000000000000000000000000000000000000000000000000000000000000000000000)"
               R"(000000000000000000000000000000000000000000000000000000000000000000000)"
               R"(000000000000000000000000000000000000000000000000000000000000000000000)"
               R"(0000000000000000000000000000000000000000000000000000000000000000000000})",
               &pt)
          .ok());
}

TEST(JsonRead, StringMetricValues) {
  StringMetricValue s;
  // A string metric value takes text as is. A number for it mismatches, yet the Metric before it
  // is still filled.
  ASSERT_TRUE(FromJson(R"({"Value":"5 up","Timestamp":1})", &s).ok());
  EXPECT_EQ(s.value(), "5 up");
  JsonMismatch m;
  EXPECT_FALSE(FromJson(R"({"Metric":"m","Value":5})", &s, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kNumber);
  EXPECT_EQ(m.field, "Value");
  EXPECT_EQ(s.metric(), "m");

  ::tessal3::AgentHeartbeatRequest hb;
  // Ip only takes text.
  EXPECT_FALSE(FromJson(R"({"Ip":5})", &hb).ok());
}

TEST(JsonRead, TopLevelArrays) {
  std::vector<MetricValue> list;
  JsonMismatch m;
  // Top-level lists use the same case-blind names.
  ASSERT_TRUE(FromJsonArray(R"([{"Value":1},{"value":2.5,"metric":"x"}])", &list).ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].metric(), "x");

  // The first mismatch tells a textual value apart from everything else.
  EXPECT_FALSE(
      FromJsonArray(R"([{"Value":1},{"Value":"up","Metric":"m"},{"Value":2}])", &list, &m).ok());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].metric(), "m");
  EXPECT_EQ(m.found, JsonKind::kString);
  EXPECT_EQ(m.field, "Value");
  EXPECT_EQ(m.path, "[1].Value");

  google::protobuf::RepeatedPtrField<StringMetricValue> strings;
  // A RepeatedPtrField is accepted as the target too.
  ASSERT_TRUE(FromJsonArray(R"([{"Value":"up"},{"Value":"down"}])", &strings).ok());
  EXPECT_EQ(strings.size(), 2);

  // Without kEmptyMessage a null element is a mismatch at [0]. It is dropped, and only the next
  // element remains.
  EXPECT_FALSE(FromJsonArray(R"([null,{"Value":1}])", &list, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kNull);
  EXPECT_EQ(m.path, "[0]");
  EXPECT_EQ(list.size(), 1u);

  // An object where a list is expected gives an empty path and an empty list.
  EXPECT_FALSE(FromJsonArray(R"({"Value":1})", &list, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kObject);
  EXPECT_EQ(m.path, "");
  EXPECT_TRUE(list.empty());

  // Blanks around [] and a top-level null both give an empty list.
  ASSERT_TRUE(FromJsonArray(" [ ] ", &list).ok());
  ASSERT_TRUE(FromJsonArray("null", &list).ok());
  EXPECT_TRUE(list.empty());
  // A syntax error reports kind kNone and empties the list, even of elements read before the
  // fault.
  EXPECT_FALSE(FromJsonArray(R"([{"Value":1},{"Value":2)", &list, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kNone);  // a syntax error
  EXPECT_TRUE(list.empty());
}

// For the ingest bodies a null element of a list of messages is an empty
// message, so that the caller's checks refuse it; the mismatch that follows
// it is still the first one reported.
TEST(JsonRead, NullElementsAsEmptyMessages) {
  std::vector<MetricValue> list;
  JsonMismatch m;
  ASSERT_TRUE(
      FromJsonArray(R"([{"Value":1},null,{"Value":2}])", &list, &m, JsonNulls::kEmptyMessage).ok());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].SerializeAsString(), "");
  EXPECT_EQ(list[2].value(), 2);

  // Both the empty element from null and the mismatched element stay in the list.
  EXPECT_FALSE(FromJsonArray(R"([null,{"Value":"up"}])", &list, &m, JsonNulls::kEmptyMessage).ok());
  EXPECT_EQ(m.found, JsonKind::kString);
  EXPECT_EQ(m.path, "[1].Value");
  EXPECT_EQ(list.size(), 2u);

  TransferRequest req;
  ASSERT_TRUE(FromJson(R"({"MetricValues":[null,{"Metric":"a"}],"Token":"t"})", &req, &m,
                       JsonNulls::kEmptyMessage)
                  .ok());
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(0).metric(), "");
  EXPECT_EQ(req.metricvalues(1).metric(), "a");

  // Other nulls in lists keep their meaning.
  ::tessal3::MonitorItemsResponse resp;
  // A null in a list of numbers is still a mismatch.
  EXPECT_FALSE(FromJson(R"({"MonitorPorts":[22,null]})", &resp, &m, JsonNulls::kEmptyMessage).ok());
  EXPECT_EQ(m.found, JsonKind::kNull);
}

TEST(JsonRead, SyntaxErrorsLeaveNothing) {
  // Each is a syntax error: text that is empty or blank, truncated or has trailing data, single
  // quotes, a trailing comma, leading zeros, a bare dot or sign, NaN, a bad escape, a raw newline
  // in a string, a partial literal or a leading BOM. None may report a mismatch or fill any field.
  const std::string texts[] = {
      "",
      "   ",
      "{",
      R"({"Metric":})",
      R"({"Metric":"a"} x)",
      R"({"Metric":"a"}{})",
      "{'Metric':'a'}",
      R"({"Metric":"a",})",
      R"({"Value":01})",
      R"({"Value":1.})",
      R"({"Value":-})",
      R"({"Value":+1})",
      R"({"Value":.5})",
      R"({"Value":1e})",
      R"({"Value":NaN})",
      R"({"Metric":"a\x"})",
      R"({"Metric":"a\u12"})",
      "{\"Metric\":\"a\nb\"}",
      R"({"Metric" "a"})",
      R"({"Metric":tru})",
      R"({"Value":"x","Metric":"a")",  // a mismatch before it counts for nothing
      "\xef\xbb\xbf{}"};
  for (const std::string& t : texts) {
    MetricValue v;
    JsonMismatch m;
    common::Error err = FromJson(t, &v, &m);
    EXPECT_FALSE(err.ok()) << t;
    EXPECT_EQ(m.found, JsonKind::kNone) << t;
    EXPECT_EQ(v.ByteSizeLong(), 0u) << t;
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
  }
  MetricValue v;
  // Offsets count bytes from 0. {"Metric":"a"} takes offsets 0 to 13 and the blank is 14, so the
  // stray x is at 15.
  EXPECT_EQ(FromJson("{\"Metric\":\"a", &v).message(), "json: unexpected end of JSON input");
  EXPECT_EQ(FromJson(R"({"Metric":"a"} x)", &v).message(),
            "json: invalid character at offset 15 after top-level value");
}

// Each kind of syntax fault in its own words, at the byte where it is; a
// fault where the text ends reads as its end.
TEST(JsonRead, SyntaxFaultTexts) {
  // As in {"Metric":"a\x"}: the backslash is at 12, so the bad escape letter is reported at 13.
  const std::string at = "json: invalid character at offset ";
  const std::string end = "json: unexpected end of JSON input";
  // A value skipped unread counts its depth before the white space after ':'.
  const std::string deepMember =
      "{\"Other\":" + std::string(998, '[') + "{\"a\": 1}" + std::string(998, ']') + "}";
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {"  ", end},
      {R"({"Metric":"a)", end},
      {R"({"Value":-)", end},
      {R"({"Value":1.)", end},
      {R"({"Metric":"a\x"})", at + "13 in string escape code"},
      {R"({"Metric":"a\u12g4"})", at + "16 in \\u hexadecimal character escape"},
      {"{\"Metric\":\"a\nb\"}", at + "12 in string literal"},
      {R"({"Metric":tru})", at + "13 in literal"},
      {R"({"Value":-x})", at + "10 in numeric literal"},
      {R"({"Value":1.x})", at + "11 after decimal point in numeric literal"},
      {R"({"Value":1e+x})", at + "12 in exponent of numeric literal"},
      {R"({"Metric":x})", at + "10 looking for beginning of value"},
      {R"({"Other":x})", at + "9 in numeric literal"},  // skipped unread
      {R"({Metric:1})", at + "1 looking for beginning of object key string"},
      {R"({"Metric" 1})", at + "10 after object key"},
      {R"({"Other":{"a" 1}})", at + "14 after object key"},
      {R"({"Metric":"a" "b"})", at + "14 after object key:value pair"},
      {R"({"Other":[1,2 3]})", at + "14 after array element"},
      {deepMember, at + "1012 exceeded max depth"},
  };
  for (const auto& c : cases) {
    MetricValue v;
    EXPECT_EQ(FromJson(c.json, &v).message(), c.want) << c.json;
  }
  std::vector<MetricValue> list;
  // The missing comma between list elements is reported at the '{' that follows the blank.
  EXPECT_EQ(FromJsonArray(R"([{"Value":1} {}])", &list).message(), at + "13 after array element");
}

TEST(JsonRead, ErrorsNeverRepeatTheInput) {
  const std::string secret = "S3CR3T";
  // The planted text appears as a string value, a member name, a bare literal, a map key, a whole
  // document and an unterminated string. No error message may contain it, for either target type.
  const std::string texts[] = {
      R"({"Token":"S3CR3T","Ip":S3CR3T})",
      R"({"S3CR3T":1,"Value":"S3CR3T"})",
      R"({"MetricValues":[{"Value":"S3CR3T"}]})",
      R"({"Tags":{"S3CR3T":1}})",
      "S3CR3T",
      R"({"Metric":"S3CR3T)",
      R"({"Metric":"S3CR3T"S3CR3T})",
  };
  for (const std::string& t : texts) {
    TransferRequest req;
    ::tessal3::ResultRow row;
    for (google::protobuf::Message* m : {static_cast<google::protobuf::Message*>(&req),
                                         static_cast<google::protobuf::Message*>(&row)}) {
      common::Error err = FromJson(t, m);
      EXPECT_EQ(err.message().find(secret), std::string::npos) << err.message();
    }
  }
  ::tessal3::ResultRow row;
  JsonMismatch m;
  // The map key must be an integer, so "S3CR3T" mismatches. The path ends in "Values{}" without
  // the key, and the valid entry 5 is still stored.
  EXPECT_FALSE(FromJson(R"({"Values":{"S3CR3T":1,"5":2}})", &row, &m).ok());
  EXPECT_EQ(m.path, "Values{}");
  EXPECT_EQ(row.values().at(5), 2);
}

TEST(JsonRead, TextDecoding) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("caf\u00e9 \u20ac")", "caf\xc3\xa9 \xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // lone high surrogate
      {R"("\udc00\ud800\u0041")",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"\"a\xff\xc3(\"", "a\xef\xbf\xbd\xef\xbf\xbd("},  // invalid bytes, one by one
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u003c\u0000")", std::string("<\0", 2)},
      {"\"\xe2\x80\xa8 ok\"", "\xe2\x80\xa8 ok"},
  };
  for (const Case& c : cases) {
    MetricValue v;
    // Tags of MetricValue goes through the reader without reflection, Metric of Point through the
    // general one, and both must decode alike.
    ASSERT_TRUE(FromJson("{\"Tags\":" + c.json + "}", &v).ok()) << c.json;
    EXPECT_EQ(v.tags(), c.want) << c.json;
    ::tessal3::Point p;  // the reflective path
    ASSERT_TRUE(FromJson("{\"Metric\":" + c.json + "}", &p).ok()) << c.json;
    EXPECT_EQ(p.metric(), c.want) << c.json;
  }
}

TEST(JsonRead, OtherFieldKinds) {
  ::tessal3::FetcherTopNRequest top;
  JsonMismatch m;
  // Booleans take only true or false. An open enumeration takes any number, as 4 becomes RAW, but
  // not a name. A duplicate map key keeps its last value.
  ASSERT_TRUE(FromJson(R"({"IsAscend":true,"Section":12,"Method":4,"entities":[{"Uuid":"u",)"
                       R"("Tags":{"a":"1","a":"2","b":"3"}}]})",
                       &top)
                  .ok());
  EXPECT_TRUE(top.isascend());
  EXPECT_EQ(static_cast<int>(top.section()), 12);  // an open enumeration keeps any number
  EXPECT_EQ(top.method(), ::tessal3::RAW);
  ASSERT_EQ(top.entities_size(), 1);
  EXPECT_EQ(top.entities(0).tags().at("a"), "2");
  EXPECT_EQ(top.entities(0).tags().size(), 2u);
  EXPECT_FALSE(FromJson(R"({"IsAscend":1})", &top, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kNumber);
  EXPECT_FALSE(FromJson(R"({"Section":"HOUR"})", &top, &m).ok());
  EXPECT_EQ(m.found, JsonKind::kString);

  ::tessal3::ResenderRequest rs;
  // A bytes field takes base64, and an invalid character mismatches with the field's path.
  ASSERT_TRUE(FromJson(R"({"MetricValue":"AP8="})", &rs).ok());
  EXPECT_EQ(rs.metricvalue(), std::string("\x00\xff", 2));
  EXPECT_FALSE(FromJson(R"({"MetricValue":"A*8="})", &rs, &m).ok());
  EXPECT_EQ(m.path, "MetricValue");

  ::tessal3::FetcherGetTop5Response top5;  // maps of messages of maps
  ASSERT_TRUE(
      (FromJson(R"({"Top5Infos":{"h1":{"TopInfo":{"p":{"ProcessId":1,"CpuUsage":0.5}}}}})", &top5))
          .ok());
  EXPECT_EQ(top5.top5infos().at("h1").topinfo().at("p").cpuusage(), 0.5);
  // A null map value mismatches at "Top5Infos{}", but h2 is still stored.
  EXPECT_FALSE(FromJson(R"({"Top5Infos":{"h1":null,"h2":{}}})", &top5, &m).ok());
  EXPECT_EQ(m.path, "Top5Infos{}");
  EXPECT_EQ(top5.top5infos().size(), 1u);

  brisca::vorn::WatchCallback cb;  // a closed enumeration: a name or a number
  // A closed enumeration takes its value name, or a declared number such as -2.
  ASSERT_TRUE(FromJson(R"({"rc":{"retcode":0},"event":"Z_CHILD_EVENT","node":"/n"})", &cb).ok());
  EXPECT_EQ(cb.event(), brisca::vorn::Z_CHILD_EVENT);
  ASSERT_TRUE(FromJson(R"({"event":-2})", &cb).ok());
  EXPECT_EQ(cb.event(), brisca::vorn::Z_NOTWATCHING_EVENT);
  EXPECT_FALSE(FromJson(R"({"event":"Z_NOTHING"})", &cb, &m).ok());
  EXPECT_EQ(m.field, "event");
  // An undeclared number decodes without error. The field stays unset, but the value survives
  // serialization and reparsing, and its bytes remain in the output.
  ASSERT_TRUE(FromJson(R"({"rc":{"retcode":0},"event":7})", &cb).ok());
  EXPECT_FALSE(cb.has_event());  // kept, as on the wire, among the undeclared fields
  brisca::vorn::WatchCallback back;
  ASSERT_TRUE(back.ParseFromString(cb.SerializeAsString()));
  EXPECT_EQ(back.SerializeAsString(), cb.SerializeAsString());
  EXPECT_NE(cb.SerializeAsString().find(std::string("\x50\x07", 2)), std::string::npos);

  brisca::Head head;
  // Explicit proto2 zero and false count as present. ToJson writes them back under the declared
  // field names.
  ASSERT_TRUE(FromJson(R"({"magic_flag":0,"tint_flag":false})", &head).ok());
  EXPECT_TRUE(head.has_magic_flag());
  EXPECT_EQ(head.magic_flag(), 0u);
  EXPECT_EQ(ToJson(head).value(), R"({"magic_flag":0,"tint_flag":false})");
}

TEST(JsonRead, DeepNestingIsRefused) {
  // The arrays sit under an unknown member, so the limit also applies to skipped values. Depth 500
  // is accepted.
  const std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  MetricValue v;
  common::Error err = FromJson(deep, &v);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("exceeded max depth"), std::string::npos);
  std::string ok_depth = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_TRUE(FromJson(ok_depth, &v).ok());
}

// The readers without reflection take names and numbers exactly as the
// general one does, at the edges of their short cuts: names of one length,
// escaped names, the longest exact integers and doubles and the first that
// are not.
TEST(JsonRead, ShortCutsAgreeWithTheGeneralReader) {
  const std::string members[] = {
      R"("Timestamp":5)",
      R"("FREQUENCY":5)",
      R"("TimestamP":5)",
      R"("Timestampx":5)",
      R"("Frequenc":5)",
      R"("Metric\u0054ype":"t")",
      R"("M\u00e9tric":"x")",
      "\"Metric\xff\":\"x\"",
      R"("metrictype":"a","MetricType":"b")",
      R"("Tags ":"x")",
      R"("":1)",
      R"("Timestamp":9223372036854775807)",
      R"("Timestamp":-9223372036854775808)",
      R"("Timestamp":9223372036854775808)",
      R"("Timestamp":-9223372036854775809)",
      R"("Timestamp":18446744073709551616)",
      R"("Timestamp":12345678901234567890123)",
      R"("Timestamp":-0)",
      R"("Timestamp":0.0)",
      R"("Timestamp":01)",
      R"("Value":9007199254740992)",
      R"("Value":9007199254740993)",
      R"("Value":-0)",
      R"("Value":-0.0)",
      R"("Value":0.1)",
      R"("Value":0.30000000000000004)",
      R"("Value":1.0000000000000000000000001)",
      R"("Value":123456789.1234567891)",
      R"("Value":4.9406564584124654e-324)",
      R"("Value":1.7976931348623157e308)",
      R"("Value":0.0000000000000000000001)",
      R"("Value":0.00000000000000000000001)",
      R"("Value":12.)",
      R"("Value":-)",
      R"("Value":1E2)",
  };
  google::protobuf::DynamicMessageFactory factory;
  for (const std::string& member : members) {
    // Each member is tried three ways: as a MetricValue, inside a batch's value list, and as a
    // list element followed by a null under kEmptyMessage.
    for (const std::string& json : {"{" + member + "}", R"({"MetricValues":[{)" + member + "}]}",
                                    "[{" + member + "},null]"}) {
      SCOPED_TRACE(json);
      const bool list = json[0] == '[';
      // Uses TransferRequest when the text's third character is 'M', as in the batch form.
      const google::protobuf::Descriptor* type =
          json[2] == 'M' ? TransferRequest::descriptor() : MetricValue::descriptor();
      std::string fast_text, general_text;
      JsonMismatch fm, gm;
      common::Error fe, ge;
      std::vector<std::unique_ptr<google::protobuf::Message>> general;
      // Each call creates a new dynamic message owned by general. The clear callback passed with
      // it lets the array reader empty the list.
      auto add = [&]() -> google::protobuf::Message* {
        general.emplace_back(factory.GetPrototype(type)->New());
        return general.back().get();
      };
      if (list) {
        std::vector<MetricValue> fast;
        fe = FromJsonArray(json, &fast, &fm, JsonNulls::kEmptyMessage);
        ge = internal::FromJsonArray(
            json, type, add, [&] { general.clear(); }, &gm, JsonNulls::kEmptyMessage);
        for (const MetricValue& v : fast) fast_text += LogText(v) + ";";
      } else {
        // The generated factory returns the generated class, which takes the reader without
        // reflection. Messages from the dynamic factory take the general one.
        std::unique_ptr<google::protobuf::Message> fast(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
        fe = FromJson(json, fast.get(), &fm);
        ge = FromJson(json, add(), &gm);
        fast_text = LogText(*fast);
      }
      // List results are joined with ';' on both sides so the texts compare element by element.
      for (const auto& g : general) general_text += LogText(*g) + (list ? ";" : "");
      EXPECT_EQ(fe.message(), ge.message());
      EXPECT_EQ(fm.path, gm.path);
      EXPECT_EQ(fast_text, general_text);
    }
  }
}

// Arbitrary bytes and damaged documents never crash; whatever decodes writes
// back and reads again to the same message; the readers without reflection
// (metric values, lists of them, upload batches) agree with the general one
// on every input.
TEST(JsonRead, RandomInputs) {
  // Seed 7 keeps the 30000 inputs the same on every run.
  std::mt19937_64 rng(7);
  const std::vector<std::string> seeds = {
      R"({"SessionId":"s","Ip":"h","MetricValues":[{"Metric":"sys.host.cpu","Endpoint":"e","Tags":"a=b","Value":1.5,"Timestamp":1700000000,"MetricType":"gauge","Frequency":60},{"value":-2e-9,"TIMESTAMP":-3}],"Token":"0123456789"})",
      R"([{"Metric":"m","Value":"u\u00e9\ud83d\ude00"},{"Tags":null,"Value":1e308}])",
      R"({"MonitorItems":[{"Id":1,"Frequency":0,"ScriptName":"a,b"}],"MonitorProcesses":[{"ProcessName":"sshd","ProcessType":1}],"MonitorPorts":[22,80],"SessionId":"x"})",
      R"({"Values":{"1":0.5,"-2":3},"Tags":{"k":"v"},"Columns":["a","b"],"Sum":1e-7})",
      R"({"rc":{"retcode":1,"error_message":"e"},"event":"Z_CHILD_EVENT","node":"/a"})",
  };
  // JSON punctuation, digits, letters of the literals and escapes, and non-ASCII bytes. The NUL is
  // pushed separately because a literal would end there.
  std::string alphabet = "{}[]:,\"\\/ 0123456789.eE+-tfnul\xff\xc3\xa9uUa";
  alphabet.push_back('\0');
  google::protobuf::DynamicMessageFactory factory;
  const auto* mv_type = MetricValue::descriptor();
  std::unique_ptr<google::protobuf::Message> generic(factory.GetPrototype(mv_type)->New());
  std::unique_ptr<google::protobuf::Message> generic_batch(
      factory.GetPrototype(TransferRequest::descriptor())->New());
  // Partial serialization skips the required-field check, so any decoded state can be compared as
  // bytes.
  auto bytes = [](const google::protobuf::Message& m) {
    std::string out;
    m.SerializePartialToString(&out);
    return out;
  };

  auto check = [&](const std::string& in) {
    TransferRequest req;
    ::tessal3::MonitorItemsResponse items;
    ::tessal3::ResultRow row;
    brisca::vorn::WatchCallback cb;
    for (google::protobuf::Message* m : {static_cast<google::protobuf::Message*>(&req),
                                         static_cast<google::protobuf::Message*>(&items),
                                         static_cast<google::protobuf::Message*>(&row),
                                         static_cast<google::protobuf::Message*>(&cb)}) {
      // Whatever decodes must encode, and then decode to an equal message.
      if (!FromJson(in, m).ok()) continue;
      auto text = ToJson(*m);
      ASSERT_TRUE(text.ok()) << in;
      std::unique_ptr<google::protobuf::Message> again(m->New());
      ASSERT_TRUE(FromJson(*text, again.get()).ok()) << *text;
      ASSERT_TRUE(MessageDifferencer::Equals(*m, *again)) << in;
    }
    std::vector<MetricValue> list;
    (void)FromJsonArray(in, &list);

    MetricValue fast;
    JsonMismatch fm, gm;
    common::Error fe = FromJson(in, &fast, &fm);
    common::Error ge = FromJson(in, generic.get(), &gm);
    ASSERT_EQ(fe.message(), ge.message()) << in;
    ASSERT_EQ(fm.path, gm.path) << in;
    ASSERT_EQ(bytes(fast), bytes(*generic)) << in;

    // The batch reader is compared under kEmptyMessage, as the ingest bodies use it.
    fe = FromJson(in, &req, &fm, JsonNulls::kEmptyMessage);
    ge = FromJson(in, generic_batch.get(), &gm, JsonNulls::kEmptyMessage);
    ASSERT_EQ(fe.message(), ge.message()) << in;
    ASSERT_EQ(fm.path, gm.path) << in;
    ASSERT_EQ(bytes(req), bytes(*generic_batch)) << in;

    std::vector<std::unique_ptr<google::protobuf::Message>> generic_list;
    // The list reader is compared under kMismatch, the other null mode.
    fe = FromJsonArray(in, &list, &fm);
    ge = internal::FromJsonArray(
        in, mv_type,
        [&]() -> google::protobuf::Message* {
          generic_list.emplace_back(factory.GetPrototype(mv_type)->New());
          return generic_list.back().get();
        },
        [&] { generic_list.clear(); }, &gm, JsonNulls::kMismatch);
    ASSERT_EQ(fe.message(), ge.message()) << in;
    ASSERT_EQ(fm.path, gm.path) << in;
    ASSERT_EQ(list.size(), generic_list.size()) << in;
    for (size_t i = 0; i < list.size(); ++i) ASSERT_EQ(bytes(list[i]), bytes(*generic_list[i]));
  };

  for (int i = 0; i < 30000; ++i) {
    std::string in;
    switch (i % 3) {
      case 0: {  // bytes of the JSON alphabet
        // 0 to 39 bytes, so the empty input is covered too.
        for (int n = rng() % 40; n > 0; --n) in.push_back(alphabet[rng() % alphabet.size()]);
        break;
      }
      case 1: {  // any bytes
        for (int n = rng() % 40; n > 0; --n) in.push_back(static_cast<char>(rng()));
        break;
      }
      default: {  // a damaged document
        in = seeds[rng() % seeds.size()];
        for (int n = 1 + rng() % 3; n > 0; --n) {
          // at may equal the size, so an insertion can go at the end. Erase and replace skip that
          // position.
          size_t at = rng() % (in.size() + 1);
          switch (rng() % 3) {
            case 0:
              in.insert(at, 1, alphabet[rng() % alphabet.size()]);
              break;
            case 1:
              if (at < in.size()) in.erase(at, 1);
              break;
            default:
              if (at < in.size()) in[at] = alphabet[rng() % alphabet.size()];
          }
        }
      }
    }
    check(in);
    // An ASSERT inside check only leaves the lambda, so the loop must stop here itself.
    if (HasFatalFailure()) return;
  }
  // The seeds are also checked undamaged, so every reader must handle valid documents.
  for (const std::string& s : seeds) check(s);
}

}  // namespace
}  // namespace message::tessal3
