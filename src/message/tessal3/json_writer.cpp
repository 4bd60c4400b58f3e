/*
 * Writes protobuf messages as JSON text through reflection, with hand-written paths for the two
 * metric value types. Writer::Message walks the fields in descriptor order, skips those not
 * present, and hands each to Map, List or Singular. These call back into Message for nested
 * messages, send numbers through AppendJsonDouble or AppendInteger, and send text through
 * AppendJsonString or base64. A non-finite float or double stops the walk with an error kept in
 * the Writer. AppendJson then cuts the output back to its length before the call, so a failed
 * write appends nothing.
 */
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "common/base/number.h"
#include "common/json/string.h"
#include "message/tessal3/json.h"
#include "message/tessal3/json_text.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Bytes below 0x80 that go out unchanged: printable, and not one of the
// characters that need an escape in JSON or in HTML.
struct SafeTable {
  bool safe[128];
  // safe() zero-fills the array first, so the bytes below 0x20 stay false and are escaped.
  constexpr SafeTable() : safe() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    safe[static_cast<int>('"')] = false;
    safe[static_cast<int>('\\')] = false;
    safe[static_cast<int>('<')] = false;
    safe[static_cast<int>('>')] = false;
    safe[static_cast<int>('&')] = false;
  }
};
constexpr SafeTable kSafe;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0, i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    // Bytes from 0x80 up are decoded as UTF-8, and valid sequences stay in the run unchanged.
    uint32_t rune;
    size_t len = common::json::DecodeUtf8(p + i, n - i, &rune);
    if (len == 1 && rune == common::json::kReplacementChar) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript sources.
      out->append(s.data() + start, i - start);
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out->append(s.data() + start, n - start);
  out->push_back('"');
}

namespace internal {

// Returns false with `err` set for NaN or an infinity and leaves `out` untouched; for example,
// negative infinity gives "json: unsupported value: -Inf".
bool AppendJsonDouble(double v, std::string* out, common::Error* err) {
  if (!std::isfinite(v)) {
    *err = common::Error(std::string("json: unsupported value: ") +
                         (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    return false;
  }
  if (v == 0) {
    out->push_back('0');  // also for -0, as ECMAScript writes it
    return true;
  }
  // From 1e-6 up to 2^53 the ECMAScript text is the shortest round-trip text
  // in fixed notation (below 2^53 no integer digit can be dropped), which
  // to_chars writes without an allocation; other magnitudes take the general
  // layout.
  const double a = std::fabs(v);
  // Example: 0.5 lies in the range and is written as "0.5", while 1e-7, 1e21 and 9007199254740992
  // itself take FormatECMAScript.
  if (a >= 1e-6 && a < 9007199254740992.0) {
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out->append(buf, r.ptr);
    return true;
  }
  out->append(common::FormatECMAScript(v));
  return true;
}

// 24 bytes hold any 64-bit integer with its sign, which takes at most 20 characters.
template <class T>
void AppendInteger(T v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace internal

namespace {

// A float is written from its own shortest text, not from its widened double, so 0.1f gives "0.1"
// rather than "0.10000000149011612". That text is parsed back to a double and laid out by
// AppendJsonDouble; if parsing fails, the widened value is used.
bool AppendFloat(float v, std::string* out, common::Error* err) {
  if (!std::isfinite(v)) return internal::AppendJsonDouble(static_cast<double>(v), out, err);
  // The shortest text of the float itself, laid out as a number of the form.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  auto d = common::ParseDouble(std::string_view(buf, r.ptr - buf));
  return internal::AppendJsonDouble(d ? *d : static_cast<double>(v), out, err);
}

using MetricValue = ::tessal3::TransferRequest_MetricValue;
using StringMetricValue = ::tessal3::TransferStringRequest_MetricValue;

// Appends `"Name":` before a member, with the separating comma when needed.
inline void Member(std::string_view quoted_name_colon, bool* first, std::string* out) {
  if (!*first) out->push_back(',');
  *first = false;
  out->append(quoted_name_colon);
}

// Empty text and zero integers are left out, so an unset value writes no member at all.
inline void TextMember(std::string_view name, const std::string& v, bool* first, std::string* out) {
  if (v.empty()) return;
  Member(name, first, out);
  AppendJsonString(v, out);
}

inline void IntMember(std::string_view name, int64_t v, bool* first, std::string* out) {
  if (v == 0) return;
  Member(name, first, out);
  internal::AppendInteger(v, out);
}

// The metric values fill buffer files and batches; they are written without
// reflection.
bool AppendMetricValue(const MetricValue& m, std::string* out, common::Error* err) {
  // Members come in a fixed order, each only when non-empty or non-zero; a value with every member
  // unset gives {}.
  bool first = true;
  out->push_back('{');
  TextMember("\"Metric\":", m.metric(), &first, out);
  TextMember("\"Endpoint\":", m.endpoint(), &first, out);
  TextMember("\"Tags\":", m.tags(), &first, out);
  if (m.value() != 0) {  // NaN included: it is refused below
    Member("\"Value\":", &first, out);
    if (!internal::AppendJsonDouble(m.value(), out, err)) return false;
  }
  IntMember("\"Timestamp\":", m.timestamp(), &first, out);
  TextMember("\"MetricType\":", m.metrictype(), &first, out);
  IntMember("\"Frequency\":", m.frequency(), &first, out);
  out->push_back('}');
  return true;
}

void AppendStringMetricValue(const StringMetricValue& m, std::string* out) {
  bool first = true;
  out->push_back('{');
  TextMember("\"Metric\":", m.metric(), &first, out);
  TextMember("\"Endpoint\":", m.endpoint(), &first, out);
  TextMember("\"Tags\":", m.tags(), &first, out);
  TextMember("\"Value\":", m.value(), &first, out);
  IntMember("\"Timestamp\":", m.timestamp(), &first, out);
  out->push_back('}');
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // The fast paths apply only when both the descriptor and the reflection are those of the
  // generated classes, which is what makes the static_cast valid. Any other message with the same
  // descriptor takes the reflection walk. The statics are looked up once per process.
  bool Message(const google::protobuf::Message& m) {
    static const Descriptor* const mv = MetricValue::descriptor();
    static const Reflection* const mv_refl = MetricValue::default_instance().GetReflection();
    static const Descriptor* const smv = StringMetricValue::descriptor();
    static const Reflection* const smv_refl = StringMetricValue::default_instance().GetReflection();
    if (m.GetDescriptor() == mv && m.GetReflection() == mv_refl) {
      return AppendMetricValue(static_cast<const MetricValue&>(m), out_, &err_);
    }
    if (m.GetDescriptor() == smv && m.GetReflection() == smv_refl) {
      AppendStringMetricValue(static_cast<const StringMetricValue&>(m), out_);
      return true;
    }
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    out_->push_back('{');
    bool first = true;
    // Fields go out in descriptor order under their proto names, with a comma before each but the
    // first.
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!Present(m, r, f)) continue;
      if (!first) out_->push_back(',');
      first = false;
      out_->push_back('"');
      out_->append(f->name());
      out_->append("\":");
      bool ok;
      if (f->is_map()) {
        ok = Map(m, r, f);
      } else if (f->is_repeated()) {
        ok = List(m, r, f);
      } else {
        ok = Singular(m, r, f);
      }
      // A failure returns at once with the object left open; AppendJson trims the output.
      if (!ok) return false;
    }
    out_->push_back('}');
    return true;
  }

  common::Error error() const { return err_; }

 private:
  // A list or map is present when it has elements. A singular field without HasField is absent,
  // and one with explicit presence is written even when it is zero.
  static bool Present(const google::protobuf::Message& m, const Reflection* r,
                      const FieldDescriptor* f) {
    if (f->is_repeated()) return r->FieldSize(m, f) > 0;
    if (!r->HasField(m, f)) return false;
    if (f->has_presence()) return true;
    // The runtime counts -0.0 as set; the form counts it as zero.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) return r->GetDouble(m, f) != 0;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) return r->GetFloat(m, f) != 0;
    return true;
  }

  bool Singular(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        internal::AppendInteger(r->GetInt32(m, f), out_);
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        internal::AppendInteger(r->GetInt64(m, f), out_);
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        internal::AppendInteger(r->GetUInt32(m, f), out_);
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        internal::AppendInteger(r->GetUInt64(m, f), out_);
        return true;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return internal::AppendJsonDouble(r->GetDouble(m, f), out_, &err_);
      case FieldDescriptor::CPPTYPE_FLOAT:
        return AppendFloat(r->GetFloat(m, f), out_, &err_);
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append(r->GetBool(m, f) ? "true" : "false");
        return true;
      // Enumeration values are written as their numbers, not their names.
      case FieldDescriptor::CPPTYPE_ENUM:
        internal::AppendInteger(r->GetEnumValue(m, f), out_);
        return true;
      case FieldDescriptor::CPPTYPE_STRING: {
        // scratch gives GetStringReference storage if it must build the string; s may refer to it,
        // so scratch must outlive the write.
        std::string scratch;
        const std::string& s = r->GetStringReference(m, f, &scratch);
        Text(f, s);
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(r->GetMessage(m, f));
    }
    return true;
  }

  bool Element(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f,
               int i) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        internal::AppendInteger(r->GetRepeatedInt32(m, f, i), out_);
        return true;
      case FieldDescriptor::CPPTYPE_INT64:
        internal::AppendInteger(r->GetRepeatedInt64(m, f, i), out_);
        return true;
      case FieldDescriptor::CPPTYPE_UINT32:
        internal::AppendInteger(r->GetRepeatedUInt32(m, f, i), out_);
        return true;
      case FieldDescriptor::CPPTYPE_UINT64:
        internal::AppendInteger(r->GetRepeatedUInt64(m, f, i), out_);
        return true;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return internal::AppendJsonDouble(r->GetRepeatedDouble(m, f, i), out_, &err_);
      case FieldDescriptor::CPPTYPE_FLOAT:
        return AppendFloat(r->GetRepeatedFloat(m, f, i), out_, &err_);
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append(r->GetRepeatedBool(m, f, i) ? "true" : "false");
        return true;
      case FieldDescriptor::CPPTYPE_ENUM:
        internal::AppendInteger(r->GetRepeatedEnumValue(m, f, i), out_);
        return true;
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        Text(f, r->GetRepeatedStringReference(m, f, i, &scratch));
        return true;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Message(r->GetRepeatedMessage(m, f, i));
    }
    return true;
  }

  bool List(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f) {
    out_->push_back('[');
    const int n = r->FieldSize(m, f);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out_->push_back(',');
      if (!Element(m, r, f, i)) return false;
    }
    out_->push_back(']');
    return true;
  }

  // Map keys as the object's member names, in ascending order of their text
  // so that the same map always gives the same bytes.
  bool Map(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f) {
    // Example: int keys 9 and 10 sort as text, so "10" comes before "9", and bool keys give
    // "false" before "true". Each value is written through Singular with the entry's value field.
    const int n = r->FieldSize(m, f);
    std::vector<std::pair<std::string, const google::protobuf::Message*>> entries;
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
      const google::protobuf::Message& e = r->GetRepeatedMessage(m, f, i);
      const FieldDescriptor* kf = e.GetDescriptor()->map_key();
      const Reflection* er = e.GetReflection();
      std::string key;
      switch (kf->cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING:
          key = er->GetString(e, kf);
          break;
        case FieldDescriptor::CPPTYPE_INT32:
          internal::AppendInteger(er->GetInt32(e, kf), &key);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          internal::AppendInteger(er->GetInt64(e, kf), &key);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          internal::AppendInteger(er->GetUInt32(e, kf), &key);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          internal::AppendInteger(er->GetUInt64(e, kf), &key);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          key = er->GetBool(e, kf) ? "true" : "false";
          break;
        default:
          break;
      }
      entries.emplace_back(std::move(key), &e);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out_->push_back('{');
    bool first = true;
    for (const auto& [key, e] : entries) {
      if (!first) out_->push_back(',');
      first = false;
      AppendJsonString(key, out_);
      out_->push_back(':');
      const FieldDescriptor* vf = e->GetDescriptor()->map_value();
      if (!Singular(*e, e->GetReflection(), vf)) return false;
    }
    out_->push_back('}');
    return true;
  }

  // Bytes fields go out as quoted base64, and string fields go through AppendJsonString.
  void Text(const FieldDescriptor* f, const std::string& s) {
    if (f->type() == FieldDescriptor::TYPE_BYTES) {
      out_->push_back('"');
      internal::AppendBase64(s, out_);
      out_->push_back('"');
    } else {
      AppendJsonString(s, out_);
    }
  }

  std::string* out_;
  common::Error err_;
};

}  // namespace

// `mark` is out's length before the call; on failure out is cut back to it, so an error leaves the
// earlier contents of out as they were.
common::Error AppendJson(const google::protobuf::Message& msg, std::string* out) {
  const size_t mark = out->size();
  Writer w(out);
  if (!w.Message(msg)) {
    out->resize(mark);
    return w.error();
  }
  return common::Error();
}

// Returns the text, or the error from the first value that cannot be written.
common::Result<std::string> ToJson(const google::protobuf::Message& msg) {
  std::string out;
  common::Error err = AppendJson(msg, &out);
  if (!err.ok()) return err;
  return out;
}

namespace internal {

// Writes the n messages that at(0) to at(n-1) return as a JSON array. If any element fails, out is
// cut back to before the opening bracket, so no partial array is left.
common::Error AppendJsonArray(const Descriptor* /*type*/, size_t n,
                              const std::function<const google::protobuf::Message&(size_t)>& at,
                              std::string* out) {
  const size_t mark = out->size();
  out->push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out->push_back(',');
    common::Error err = AppendJson(at(i), out);
    if (!err.ok()) {
      out->resize(mark);
      return err;
    }
  }
  out->push_back(']');
  return common::Error();
}

}  // namespace internal

}  // namespace message::tessal3
