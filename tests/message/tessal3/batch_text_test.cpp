// The hand-written log text of upload batches against the runtime's printer.
//
// The reference is LogText of the same request held as a dynamic message:
// only the generated types have a hand-written renderer, so a dynamic copy
// goes through the runtime's text-format printer with the token masked.
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message/tessal3/text.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {
namespace {

using ::tessal3::TransferRequest;
using ::tessal3::TransferStringRequest;
using NumValue = TransferRequest::MetricValue;
using StrValue = TransferStringRequest::MetricValue;

// Builds the expected text for any message. A prototype from DynamicMessageFactory has the same
// descriptor but is not the generated class. CopyFrom fills it through reflection, so LogText of
// the copy goes through the runtime's text-format printer instead of the hand-written renderer.
std::string reference(const google::protobuf::Message& msg) {
  // The factory is created on first use and never deleted, so the prototypes it owns stay valid
  // for every later call.
  static auto& factory = *new google::protobuf::DynamicMessageFactory;
  std::unique_ptr<google::protobuf::Message> dyn(factory.GetPrototype(msg.GetDescriptor())->New());
  dyn->CopyFrom(msg);
  return LogText(*dyn);
}

// Gives write access to the message's fields of undeclared numbers, which the tests add to or
// clear.
google::protobuf::UnknownFieldSet* unknown(google::protobuf::Message* msg) {
  return msg->GetReflection()->MutableUnknownFields(msg);
}

// Renders the request every way the module offers and checks each against the
// reference.
void expectSame(const TransferRequest& req) {
  // The whole request is compared, including undeclared fields at both levels.
  EXPECT_EQ(LogText(req), reference(req));
  // The parts carry no fields of undeclared numbers of the request itself.
  TransferRequest parts = req;
  // TransferRequestLogText only receives the four declared parts, so its reference is the request
  // without its own undeclared fields. Undeclared fields inside the metric values stay, because
  // the values are copied whole.
  unknown(&parts)->Clear();
  // The parts-based functions take the values as a vector, so the repeated field is copied out
  // element by element.
  std::vector<NumValue> values(req.metricvalues().begin(), req.metricvalues().end());
  EXPECT_EQ(TransferRequestLogText(req.sessionid(), req.ip(), values, req.token()),
            reference(parts));
  // Appended to a log line being built: its blank before the text stays,
  // also when the text is empty.
  const std::string prefix = "[t] request to transfer: 127.0.0.1:1,body: ";
  std::string line = prefix;
  // Appending must leave the prefix as it is and add exactly the reference text. For an empty
  // request the line stays the prefix, trailing blank included.
  AppendLogText(req, &line);
  EXPECT_EQ(line, prefix + reference(req));
  line = prefix;
  AppendTransferRequestLogText(req.sessionid(), req.ip(), values, req.token(), &line);
  EXPECT_EQ(line, prefix + reference(parts));
}

// String requests are checked through LogText alone.
void expectSame(const TransferStringRequest& req) { EXPECT_EQ(LogText(req), reference(req)); }

const std::vector<std::string>& trickyTexts() {
  // Strings that stress escaping. The ones with NUL bytes are built with an explicit length,
  // because a plain literal would end at the first NUL. Like the factory, the vector is created
  // once and never deleted.
  static const auto& texts = *new std::vector<std::string>{
      "",
      "sys.host.cpu",
      "a=\"b\",c='d'",
      "back\\slash\\",
      "\n\r\t\v\f\a\b",
      std::string("nul\0inside", 10),
      std::string(1, '\0'),
      "\x01\x1f\x20\x7e\x7f",
      "?\?(trigraph?\?)",
      "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",  // valid UTF-8
      "\xff\xfe\x80\xc3",                      // invalid UTF-8 and a cut sequence
      "\xc2\x85\xed\xa0\x80",                  // C1 control, surrogate
      "\\x41\\101",
      "%s%d{}",
      std::string(300, '"'),
  };
  return texts;
}

// Reinterprets a bit pattern as a double. This gives subnormals, infinities and NaNs with chosen
// payloads that no decimal literal can produce.
double fromBits(uint64_t bits) { return std::bit_cast<double>(bits); }

// Each text goes into every string field of both request kinds, so escaping is checked at the top
// level, inside the nested values and in the masked token.
TEST(BatchLogText, TrickyTextsInEveryField) {
  for (const std::string& t : trickyTexts()) {
    SCOPED_TRACE(::testing::PrintToString(t));
    TransferRequest req;
    req.set_sessionid(t);
    req.set_ip(t);
    req.set_token(t);
    NumValue* v = req.add_metricvalues();
    v->set_metric(t);
    v->set_endpoint(t);
    v->set_tags(t);
    v->set_metrictype(t);
    v->set_value(1);
    expectSame(req);

    TransferStringRequest sreq;
    sreq.set_sessionid(t);
    sreq.set_ip(t);
    sreq.set_token(t);
    StrValue* s = sreq.add_metricvalues();
    s->set_metric(t);
    s->set_endpoint(t);
    s->set_tags(t);
    s->set_value(t);
    s->set_timestamp(1);
    expectSame(sreq);
  }
}

TEST(BatchLogText, TrickyNumbers) {
  // Each of these and its negative.
  std::vector<double> doubles = {0.0, 1, 0.1, 1.5, 12.87, 4.35, 100, 0.5, 0.25};
  // Around 15 to 17 significant digits.
  const double precise[] = {0.30000000000000004, 0.3333333333333333, 999999999999999.9,
                            123456789012345,     1234567890123456,   12345678901234567.0,
                            9007199254740992,    9007199254740993.0, 18446744073709551616.0};
  // Where "%g" changes between fixed and exponent forms.
  const double large[] = {1e14, 1e15, 1e16, 1e17, 1e21, 1e22, 1e23, 9.999999999999999e22, 1e100};
  const double small[] = {1e-4,   1e-5, 0.0001234,   0.00001234, 9.9999999999999995e-5,
                          1.0e-7, 5e-7, 123.456e-10, 1e-100,     1e-300};
  // Below the normal range; the ends of the ranges, infinity, NaNs.
  const uint64_t bits[] = {
      0x7fefffffffffffff, 0x0010000000000000, 0x000fffffffffffff, 0x1,
      0x7ff0000000000000, 0x7ff8000000000000, 0x7ff0000000000001, 0x7ff8000000000123};
  doubles.insert(doubles.end(), std::begin(precise), std::end(precise));
  doubles.insert(doubles.end(), std::begin(large), std::end(large));
  doubles.insert(doubles.end(), std::begin(small), std::end(small));
  // Two subnormals written as decimals, in addition to the ones built from bit patterns.
  doubles.insert(doubles.end(), {1e-320, 2.5e-310});
  for (uint64_t b : bits) doubles.push_back(fromBits(b));
  // n is read once before the loop, so only the original entries are negated and the appended
  // negatives are not negated again. This also adds -0.0 and NaNs with the sign bit set.
  for (size_t i = 0, n = doubles.size(); i < n; ++i) doubles.push_back(-doubles[i]);
  for (double d : doubles) {
    // The trace shows the bit pattern, because -0.0 and the NaN payloads differ only there.
    SCOPED_TRACE(std::bit_cast<uint64_t>(d));
    TransferRequest req;
    // Only the value is set, so the output checks number formatting on its own.
    req.add_metricvalues()->set_value(d);
    expectSame(req);
  }
  // Covers zero, ±1, typical interval and epoch-second sizes, and both int64 extremes in every
  // integer field.
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{60}, int64_t{1700000000},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(i);
    TransferRequest req;
    NumValue* v = req.add_metricvalues();
    v->set_timestamp(i);
    v->set_frequency(i);
    expectSame(req);
    TransferStringRequest sreq;
    sreq.add_metricvalues()->set_timestamp(i);
    expectSame(sreq);
  }
}

// Pins exact output. An empty value prints as "MetricValues { }". Byte 0x01 is escaped in octal
// while 0xff stays raw. -0.0 prints as -0. The ten-character token becomes ten stars.
TEST(BatchLogText, KnownForms) {
  TransferRequest req;
  req.set_token("0123456789");
  req.add_metricvalues();
  NumValue* v = req.add_metricvalues();
  v->set_metric("m\x01\xff");
  v->set_value(-0.0);
  v->set_timestamp(-5);
  EXPECT_EQ(LogText(req),
            "MetricValues { } MetricValues { Metric: \"m\\001\xff\" Value: -0 Timestamp: -5 } "
            "Token: \"**********\"");
  v->set_value(1e21);
  v->set_metric("");
  v->set_timestamp(0);
  // After the metric and timestamp are cleared, only the value remains and 1e21 prints in exponent
  // form. Empty session, ip and token print nothing.
  EXPECT_EQ(TransferRequestLogText("", "", {*v}, ""), "MetricValues { Value: 1e+21 }");
  // With no parts at all the text is empty, with no stray separators.
  EXPECT_EQ(TransferRequestLogText("", "", {}, ""), "");
}

// Fields of undeclared numbers, kept from decoding, are printed by the
// runtime's printer alone.
TEST(BatchLogText, UndeclaredFieldsAsTheRuntimePrintsThem) {
  TransferRequest req;
  req.set_token("secret");
  req.add_metricvalues()->set_metric("m");
  // An undeclared varint inside a metric value is cleared again before the next case, so each case
  // tests one place.
  unknown(req.mutable_metricvalues(0))->AddVarint(99, 7);
  expectSame(req);
  unknown(req.mutable_metricvalues(0))->Clear();
  // Then an undeclared length-delimited field on the request itself.
  unknown(&req)->AddLengthDelimited(20, "x");
  expectSame(req);

  TransferStringRequest sreq;
  // A fixed64 field of undeclared number on a string metric value.
  unknown(sreq.add_metricvalues())->AddFixed64(12, 1);
  expectSame(sreq);
}

// A small wrapper over mt19937_64 that produces the value shapes the random test needs.
class Random {
 public:
  explicit Random(uint64_t seed) : gen_(seed) {}
  uint64_t Bits() { return gen_(); }
  bool Coin() { return gen_() & 1; }
  // n must be positive; 0 would divide by zero.
  int Below(int n) { return static_cast<int>(gen_() % static_cast<uint64_t>(n)); }
  std::string Text() {
    // Half the texts are empty. The rest are 1 to 12 arbitrary bytes, including NULs and invalid
    // UTF-8.
    if (Coin()) return "";
    std::string s(Below(12) + 1, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }
  // Mostly arbitrary bit patterns; some short decimals, as metrics carry.
  double Double() {
    // Takes an integer of random width, cast to signed, and divides it by 10^(k-8) with k from 0
    // to 29. For example, a shift of 60 leaves 0 to 15; with k=9 a 7 becomes 0.7.
    if (Below(4) == 0)
      return static_cast<double>(static_cast<int64_t>(Bits() >> Below(64))) /
             std::pow(10.0, Below(30) - 8);
    // Otherwise any 64-bit pattern, so NaNs, infinities and subnormals come up often.
    return std::bit_cast<double>(Bits());
  }
  int64_t Int() {
    // The random shift gives magnitudes of every bit width, and the complement gives negatives. A
    // shift of 63 leaves 0 or 1, which ~ turns into -1 or -2.
    const auto v = static_cast<int64_t>(Bits() >> Below(64));
    return Coin() ? v : ~v;
  }
  template <class T>
  T Maybe(T value) {
    // Half the time this returns the type's zero, so unset fields are common. The argument is
    // always drawn first.
    return Coin() ? value : T{};
  }

 private:
  std::mt19937_64 gen_;
};

TEST(BatchLogText, RandomBatchesMatchTheRuntimesPrinter) {
  // A fixed seed makes each run draw the same batches, so the iteration number in the trace finds
  // a failing case again.
  constexpr uint64_t kSeed = 20240611;
  Random r(kSeed);
  for (int i = 0; i < 20000; ++i) {
    SCOPED_TRACE(i);
    TransferRequest req;
    req.set_sessionid(r.Text());
    req.set_ip(r.Text());
    req.set_token(r.Text());
    // Zero to five metric values per request.
    for (int n = r.Below(6); n > 0; --n) {
      NumValue* v = req.add_metricvalues();
      v->set_metric(r.Text());
      v->set_endpoint(r.Text());
      v->set_tags(r.Text());
      v->set_value(r.Maybe(r.Double()));
      v->set_timestamp(r.Maybe(r.Int()));
      v->set_metrictype(r.Text());
      v->set_frequency(r.Maybe(r.Int()));
    }
    expectSame(req);

    TransferStringRequest sreq;
    sreq.set_sessionid(r.Text());
    sreq.set_ip(r.Text());
    sreq.set_token(r.Text());
    for (int n = r.Below(6); n > 0; --n) {
      StrValue* v = sreq.add_metricvalues();
      v->set_metric(r.Text());
      v->set_endpoint(r.Text());
      v->set_tags(r.Text());
      v->set_value(r.Text());
      v->set_timestamp(r.Maybe(r.Int()));
    }
    expectSame(sreq);
    // Stops at the first failing iteration instead of reporting thousands of follow-on failures.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace message::tessal3
