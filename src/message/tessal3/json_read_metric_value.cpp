// The two metric values without reflection. Buffer files and plug-in output
// hold little else, so their plain members (a string for a text, an in-range
// number) are stored at once; anything else takes the general scalar path,
// which gives the same value or mismatch.
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json/member_name.h"
#include "message/tessal3/json_reader.h"

namespace message::tessal3::internal {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Member names of the metric values with their field numbers.
struct KeyName {
  std::string_view name;
  int number;
};
constexpr KeyName kMetricValueKeys[] = {{"Metric", 4},    {"Endpoint", 5},  {"Tags", 6},
                                        {"Value", 7},     {"Timestamp", 8}, {"MetricType", 9},
                                        {"Frequency", 10}};
constexpr KeyName kStringMetricValueKeys[] = {
    {"Metric", 4}, {"Endpoint", 5}, {"Tags", 6}, {"Value", 7}, {"Timestamp", 8}};

template <size_t N>
int MatchKey(std::string_view key, const KeyName (&names)[N]) {
  const KeyName* k = common::json::FindMemberName(std::begin(names), std::end(names), key,
                                                  [](const KeyName& n) { return n.name; });
  return k == std::end(names) ? 0 : k->number;
}

}  // namespace

bool JsonReader::Slow(const Descriptor* d, int number, int depth, Scalar* v, bool* got) {
  const FieldDescriptor* f = d->FindFieldByNumber(number);
  Got g = ReadScalar(f, v, depth, f);
  *got = g == Got::kValue;
  return g != Got::kSyntax;
}

inline bool JsonReader::Text(std::string* dst, const Descriptor* d, int number, int depth) {
  if (lex_.Peek() == '"') {
    dst->clear();
    return lex_.String(dst);
  }
  Scalar v;
  bool got;
  return Slow(d, number, depth, &v, &got);  // null, or a mismatch
}

// A double, or an int64 that is a JSON integer, in range: stored at once;
// anything else takes the general path.
template <class T>
inline bool JsonReader::PlainNumber(T* dst, const Descriptor* d, int number, int depth) {
  const size_t at = lex_.pos();
  if (common::json::Lexer::KindOf(lex_.Peek()) == JsonKind::kNumber) {
    std::string_view t;
    bool integer;
    if (!lex_.Number(&t, &integer)) return false;
    if ((std::is_floating_point_v<T> || integer) &&
        std::from_chars(t.data(), t.data() + t.size(), *dst).ec == std::errc()) {
      return true;
    }
    lex_.Seek(at);
  }
  Scalar v;
  bool got;
  if (!Slow(d, number, depth, &v, &got)) return false;
  if (got) *dst = std::is_floating_point_v<T> ? static_cast<T>(v.d) : static_cast<T>(v.i);
  return true;
}

// The members of either metric value; both number them alike, the text one
// holding its value as text and no type or frequency.
template <class M>
bool JsonReader::ReadMetricValue(M* m, int depth) {
  constexpr bool kNumeric = std::is_same_v<M, MetricValue>;
  const Descriptor* d = M::descriptor();
  Step s = lex_.FirstMember(&key_);
  for (; s == Step::kItem; s = lex_.NextMember(&key_)) {
    if (!ValueStart()) return false;
    bool ok;
    int64_t i;
    switch (kNumeric ? MatchKey(key_, kMetricValueKeys) : MatchKey(key_, kStringMetricValueKeys)) {
      case 4:
        ok = Text(m->mutable_metric(), d, 4, depth + 1);
        break;
      case 5:
        ok = Text(m->mutable_endpoint(), d, 5, depth + 1);
        break;
      case 6:
        ok = Text(m->mutable_tags(), d, 6, depth + 1);
        break;
      case 7:
        if constexpr (kNumeric) {
          double x = m->value();
          ok = PlainNumber(&x, d, 7, depth + 1);
          if (ok) m->set_value(x);
        } else {
          ok = Text(m->mutable_value(), d, 7, depth + 1);
        }
        break;
      case 8:
        i = m->timestamp();
        ok = PlainNumber(&i, d, 8, depth + 1);
        if (ok) m->set_timestamp(i);
        break;
      case 9:  // the text form has neither 9 nor 10: its names never match them
        if constexpr (kNumeric) {
          ok = Text(m->mutable_metrictype(), d, 9, depth + 1);
        } else {
          ok = SkipValue(depth + 1);
        }
        break;
      case 10:
        if constexpr (kNumeric) {
          i = m->frequency();
          ok = PlainNumber(&i, d, 10, depth + 1);
          if (ok) m->set_frequency(i);
        } else {
          ok = SkipValue(depth + 1);
        }
        break;
      default:
        ok = SkipValue(depth + 1);
    }
    if (!ok) return false;
  }
  return s == Step::kEnd;
}

template bool JsonReader::ReadMetricValue(MetricValue* m, int depth);
template bool JsonReader::ReadMetricValue(StringMetricValue* m, int depth);

}  // namespace message::tessal3::internal
