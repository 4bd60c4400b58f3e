// The two metric values and the upload batch without reflection. Buffer
// files, plug-in output and the ingest bodies hold little else, so their
// plain members (a string for a text, an in-range number, a list of objects)
// are stored at once; anything else takes the general path, which gives the
// same value or mismatch.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "message/tessal3/json_reader.h"

namespace message::tessal3::internal {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

namespace {

// Whether `key` is the field name `lower` (ASCII letters, written here in
// lower case) without regard to letter case. For a letter, setting the case
// bit of a byte gives that letter exactly when the byte is the letter in
// either case, so one pass decides.
inline bool IsName(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (static_cast<char>(key[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// The field number of a member of a metric value, 0 for none. No two of its
// names are equal without regard to case, so the exact match that the
// general path prefers is also the only case-blind one: matching by length
// and then case-blind bytes gives the same field. The text form has no 9 or
// 10; its reader skips them.
inline int MetricValueField(std::string_view key) {
  switch (key.size()) {
    case 4:
      return IsName(key, "tags") ? 6 : 0;
    case 5:
      return IsName(key, "value") ? 7 : 0;
    case 6:
      return IsName(key, "metric") ? 4 : 0;
    case 8:
      return IsName(key, "endpoint") ? 5 : 0;
    case 9:
      if (IsName(key, "timestamp")) return 8;
      return IsName(key, "frequency") ? 10 : 0;
    case 10:
      return IsName(key, "metrictype") ? 9 : 0;
    default:
      return 0;
  }
}

// The same for the upload batch.
inline int TransferRequestField(std::string_view key) {
  switch (key.size()) {
    case 2:
      return IsName(key, "ip") ? 2 : 0;
    case 5:
      return IsName(key, "token") ? 4 : 0;
    case 9:
      return IsName(key, "sessionid") ? 1 : 0;
    case 12:
      return IsName(key, "metricvalues") ? 3 : 0;
    default:
      return 0;
  }
}

// 10^0 to 10^22, each exact as a double.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Lists longer than this grow as they are read rather than from a guess.
constexpr size_t kMostReservedValues = 4096;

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

// The number at the position when it has the shape that values nearly
// always have, -?(0|[1-9][0-9]*)(\.[0-9]+)? with at most 19 digits, and its
// value follows from its digits exactly: an integer within int64, or for a
// double at most 2^53 as digits and at most 22 after the point (both the
// digits and the power of ten are then exact doubles, and one division
// rounds as the decimal number itself does). Then the number is read and
// stored, and true; otherwise nothing is read, for the general path.
template <class T>
inline bool JsonReader::ShortNumber(T* dst) {
  const std::string_view t = lex_.text();
  size_t i = lex_.pos();
  const bool negative = i < t.size() && t[i] == '-';
  if (negative) ++i;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (!digit(i)) return false;
  uint64_t digits = 0;
  int count = 0;
  if (t[i] == '0') {
    ++i;
    count = 1;
  } else {
    for (; digit(i) && count <= 19; ++i, ++count) digits = digits * 10 + (t[i] - '0');
  }
  int fraction = 0;
  if (i < t.size() && t[i] == '.') {
    if constexpr (!std::is_floating_point_v<T>) return false;
    ++i;
    if (!digit(i)) return false;
    for (; digit(i) && count <= 19; ++i, ++count, ++fraction) digits = digits * 10 + (t[i] - '0');
  }
  if (count > 19 || digit(i) || (i < t.size() && (t[i] == 'e' || t[i] == 'E'))) return false;
  if constexpr (std::is_floating_point_v<T>) {
    if (digits > (uint64_t{1} << 53) || fraction > 22) return false;
    const double x = static_cast<double>(digits) / kExactPowersOfTen[fraction];
    *dst = negative ? -x : x;
  } else {
    constexpr uint64_t kMost = uint64_t{1} << 63;  // the magnitude of the smallest int64
    if (digits > (negative ? kMost : kMost - 1)) return false;
    *dst = negative ? static_cast<T>(0 - digits) : static_cast<T>(digits);
  }
  lex_.Seek(i);
  return true;
}

// A double, or an int64 that is a JSON integer, in range: stored at once;
// anything else takes the general path.
template <class T>
inline bool JsonReader::PlainNumber(T* dst, const Descriptor* d, int number, int depth) {
  const size_t at = lex_.pos();
  if (ShortNumber(dst)) return true;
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
  std::string_view name;
  Step s = lex_.FirstMemberView(&name, &key_);
  for (; s == Step::kItem; s = lex_.NextMemberView(&name, &key_)) {
    if (!ValueStart()) return false;
    bool ok;
    int64_t i;
    switch (MetricValueField(name)) {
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
      case 9:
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

// "MetricValues" holding an array, as ReadField and ReadList read a list of
// messages.
bool JsonReader::MetricValueList(google::protobuf::RepeatedPtrField<MetricValue>* list,
                                 const FieldDescriptor* f, int depth) {
  path_.push_back({f, -1, false});
  list->Clear();
  int64_t i = 0;
  Step s = lex_.FirstElement();
  for (; s == Step::kItem; s = lex_.NextElement(), ++i) {
    if (!ValueStart()) return false;
    path_.back().index = i;
    const char c = lex_.Peek();
    if (c == '{') {
      if (depth + 1 > kMaxJsonDepth) return Syntax(Fault::kTooDeep);
      if (!ReadMetricValue(list->Add(), depth + 1)) return false;
    } else if (c == 'n' && nullIsEmpty_) {
      if (!lex_.Literal("null")) return false;
      list->Add();
    } else if (!MismatchSkip(f, depth + 1)) {
      return false;
    }
    path_.back().index = -1;
  }
  if (s != Step::kEnd) return false;
  path_.pop_back();
  return true;
}

bool JsonReader::ReadTransferRequest(TransferRequest* m, int depth) {
  const Descriptor* d = TransferRequest::descriptor();
  std::string_view name;
  Step s = lex_.FirstMemberView(&name, &key_);
  for (; s == Step::kItem; s = lex_.NextMemberView(&name, &key_)) {
    if (!ValueStart()) return false;
    bool ok;
    switch (TransferRequestField(name)) {
      case 1:
        ok = Text(m->mutable_sessionid(), d, 1, depth + 1);
        break;
      case 2:
        ok = Text(m->mutable_ip(), d, 2, depth + 1);
        break;
      case 3: {
        const FieldDescriptor* f = d->FindFieldByNumber(3);
        ok = lex_.Peek() == '[' ? MetricValueList(m->mutable_metricvalues(), f, depth + 1)
                                : ReadField(m, f, depth + 1);
        break;
      }
      case 4:
        ok = Text(m->mutable_token(), d, 4, depth + 1);
        break;
      default:
        ok = SkipValue(depth + 1);
    }
    if (!ok) return false;
  }
  return s == Step::kEnd;
}

// TopArray for a list of metric values made straight into the caller's
// list.
template <class List>
bool JsonReader::TopMetricValues(List* out) {
  using M = typename List::value_type;
  size_t first = 0;  // where the first value begins
  auto add = [&]() -> M* {
    if (out->empty()) {
      first = lex_.pos();
    } else if (out->size() == 1) {
      // The lists that programs post hold values of one shape, so the first
      // one's length tells about how many follow: reserving for them spares
      // the list's regrowths, for a vector each a move of every value made
      // so far.
      const size_t one = lex_.pos() - first;
      const size_t rest = lex_.text().size() - lex_.pos();
      ReserveValues(out, 1 + std::min(rest / one, kMostReservedValues));
    }
    return AddValue(out);
  };
  return TopList(M::descriptor(), add, [this](M* m) { return ReadMetricValue(m, 2); });
}

template bool JsonReader::TopMetricValues(std::vector<MetricValue>* out);
template bool JsonReader::TopMetricValues(std::vector<StringMetricValue>* out);
template bool JsonReader::TopMetricValues(google::protobuf::RepeatedPtrField<MetricValue>* out);
template bool JsonReader::TopMetricValues(
    google::protobuf::RepeatedPtrField<StringMetricValue>* out);

}  // namespace message::tessal3::internal
