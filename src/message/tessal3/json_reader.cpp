#include <google/protobuf/descriptor.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/string.h"
#include "message/tessal3/json.h"
#include "message/tessal3/json_text.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const char* JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::kNone:
      return "";
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return "bool";
    case JsonKind::kNumber:
      return "number";
    case JsonKind::kString:
      return "string";
    case JsonKind::kArray:
      return "array";
    case JsonKind::kObject:
      return "object";
  }
  return "";
}

namespace {

// Deeper documents are refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 1000;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The fields of one message type, looked up by member name.
struct FieldIndex {
  std::vector<const FieldDescriptor*> fields;

  const FieldDescriptor* Find(std::string_view name) const {
    for (const FieldDescriptor* f : fields) {
      if (f->name() == name) return f;
    }
    for (const FieldDescriptor* f : fields) {
      if (EqualFoldAscii(f->name(), name)) return f;
    }
    return nullptr;
  }
};

const FieldIndex& IndexOf(const Descriptor* d) {
  // Each thread keeps its own view of the shared table, so the common case
  // takes no lock.
  thread_local std::unordered_map<const Descriptor*, const FieldIndex*> local;
  auto it = local.find(d);
  if (it != local.end()) return *it->second;
  static std::mutex& mu = *new std::mutex;
  static auto& shared = *new std::unordered_map<const Descriptor*, std::unique_ptr<FieldIndex>>;
  const FieldIndex* idx;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = shared[d];
    if (!slot) {
      slot = std::make_unique<FieldIndex>();
      for (int i = 0; i < d->field_count(); ++i) slot->fields.push_back(d->field(i));
    }
    idx = slot.get();
  }
  local.emplace(d, idx);
  return *idx;
}

enum class Got { kValue, kNull, kMismatch, kSyntax };

// One scalar read from the text, before it is stored in a field.
struct Scalar {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
};

using MetricValue = ::tessal3::TransferRequest_MetricValue;
using StringMetricValue = ::tessal3::TransferStringRequest_MetricValue;

// Member names of the metric values with their field numbers. Buffer files
// and plug-in output hold little else, so these two types are read without
// reflection.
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
  for (const KeyName& k : names) {
    if (k.name == key) return k.number;
  }
  for (const KeyName& k : names) {
    if (EqualFoldAscii(k.name, key)) return k.number;
  }
  return 0;
}

class Reader {
 public:
  Reader(std::string_view in, JsonNulls nulls)
      : begin_(in.data()),
        p_(in.data()),
        end_(in.data() + in.size()),
        nullIsEmpty_(nulls == JsonNulls::kEmptyMessage) {}

  // Fills a message from the object that is the whole text.
  bool TopMessage(Message* m) {
    Ws();
    if (p_ == end_) return Eof();
    const char c = *p_;
    if (c == '{') {
      if (!ReadMessage(m, 1)) return false;
    } else if (c == 'n') {
      if (!Literal("null")) return false;
    } else {
      JsonKind k = KindOf(c);
      if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
      Mismatch(k, m->GetDescriptor()->full_name());
      if (!SkipValue(1)) return false;
    }
    return End();
  }

  // Fills a list from the array that is the whole text.
  bool TopArray(const Descriptor* type, const std::function<Message*()>& add) {
    Ws();
    if (p_ == end_) return Eof();
    const char c = *p_;
    if (c == 'n') {
      if (!Literal("null")) return false;
      return End();
    }
    if (c != '[') {
      JsonKind k = KindOf(c);
      if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
      Mismatch(k, "list of " + type->full_name());
      if (!SkipValue(1)) return false;
      return End();
    }
    ++p_;
    Ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return End();
    }
    for (int i = 0;; ++i) {
      Ws();
      if (p_ == end_) return Eof();
      path_.push_back({nullptr, i, false});
      if (*p_ == '{') {
        if (!ReadMessage(add(), 2)) return false;
      } else if (*p_ == 'n' && nullIsEmpty_) {
        if (!Literal("null")) return false;
        add();
      } else {
        JsonKind k = KindOf(*p_);
        if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
        Mismatch(k, type->full_name());
        if (!SkipValue(2)) return false;
      }
      path_.pop_back();
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return Syntax("after array element");
    }
    return End();
  }

  bool has_mismatch() const { return mismatch_.found != JsonKind::kNone; }
  const JsonMismatch& mismatch() const { return mismatch_; }
  const std::string& mismatch_text() const { return mismatch_text_; }
  const std::string& syntax_text() const { return syntax_text_; }

 private:
  struct PathElem {
    const FieldDescriptor* field;  // null for an element of the top-level list
    int index;                     // element index, -1 when none
    bool map;                      // inside a map value
  };

  // ---- syntax ----

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool Eof() {
    if (syntax_text_.empty()) syntax_text_ = "json: unexpected end of JSON input";
    return false;
  }

  bool Syntax(const char* what) {
    if (p_ >= end_) return Eof();
    if (syntax_text_.empty()) {
      syntax_text_ =
          "json: invalid character at offset " + std::to_string(p_ - begin_) + " " + what;
    }
    return false;
  }

  bool End() {
    Ws();
    if (p_ != end_) return Syntax("after top-level value");
    return true;
  }

  static JsonKind KindOf(char c) {
    switch (c) {
      case '{':
        return JsonKind::kObject;
      case '[':
        return JsonKind::kArray;
      case '"':
        return JsonKind::kString;
      case 't':
      case 'f':
        return JsonKind::kBool;
      case 'n':
        return JsonKind::kNull;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return JsonKind::kNumber;
        return JsonKind::kNone;
    }
  }

  bool Literal(const char* word) {
    const size_t n = std::strlen(word);
    for (size_t i = 0; i < n; ++i) {
      if (p_ == end_) return Eof();
      if (*p_ != word[i]) return Syntax("in literal");
      ++p_;
    }
    return true;
  }

  // Reads a string starting at its opening quote. With `out` null the string
  // is only checked.
  bool String(std::string* out) {
    size_t pos = static_cast<size_t>(p_ + 1 - begin_);  // past the opening quote
    common::json::StringFault fault =
        common::json::DecodeString(std::string_view(begin_, end_ - begin_), &pos, out);
    p_ = begin_ + pos;
    switch (fault) {
      case common::json::StringFault::kNone:
        return true;
      case common::json::StringFault::kEndOfInput:
        return Eof();
      case common::json::StringFault::kControlCharacter:
        return Syntax("in string literal");
      case common::json::StringFault::kInvalidEscape:
        return Syntax("in string escape code");
      case common::json::StringFault::kInvalidHexEscape:
        return Syntax("in \\u hexadecimal character escape");
    }
    return Syntax("in string literal");
  }

  // Scans a number; `integer` tells whether it has neither fraction nor
  // exponent.
  bool Number(std::string_view* text, bool* integer) {
    const char* start = p_;
    *integer = true;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Eof();
    }
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Syntax("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      *integer = false;
      ++p_;
      if (p_ == end_) return Eof();
      if (!(*p_ >= '0' && *p_ <= '9')) return Syntax("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      *integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!(*p_ >= '0' && *p_ <= '9')) return Syntax("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    *text = std::string_view(start, p_ - start);
    return true;
  }

  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return Syntax("exceeded max depth");
    Ws();
    if (p_ == end_) return Eof();
    switch (*p_) {
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      case '{': {
        ++p_;
        Ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          Ws();
          if (p_ == end_) return Eof();
          if (*p_ != '"') return Syntax("looking for beginning of object key string");
          if (!String(nullptr)) return false;
          Ws();
          if (p_ == end_) return Eof();
          if (*p_ != ':') return Syntax("after object key");
          ++p_;
          if (!SkipValue(depth + 1)) return false;
          Ws();
          if (p_ == end_) return Eof();
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          return Syntax("after object key:value pair");
        }
      }
      case '[': {
        ++p_;
        Ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          if (!SkipValue(depth + 1)) return false;
          Ws();
          if (p_ == end_) return Eof();
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          return Syntax("after array element");
        }
      }
      default: {
        std::string_view text;
        bool integer;
        return Number(&text, &integer);
      }
    }
  }

  // ---- mismatches ----

  std::string PathText() const {
    std::string s;
    for (const PathElem& e : path_) {
      if (e.field) {
        if (!s.empty()) s.push_back('.');
        s.append(e.field->name());
        if (e.map) s.append("{}");
      }
      if (e.index >= 0) s.append("[" + std::to_string(e.index) + "]");
    }
    return s;
  }

  // `leaf` is the singular field being filled, when it is not on the path.
  void Mismatch(JsonKind found, const std::string& type, const FieldDescriptor* leaf = nullptr) {
    if (has_mismatch()) return;
    mismatch_.found = found;
    mismatch_.path = PathText();
    if (leaf) {
      if (!mismatch_.path.empty()) mismatch_.path.push_back('.');
      mismatch_.path.append(leaf->name());
      mismatch_.field = leaf->name();
    } else {
      for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (it->field) {
          mismatch_.field = it->field->name();
          break;
        }
      }
    }
    mismatch_text_ = std::string("json: cannot unmarshal ") + JsonKindName(found) + " into " +
                     (mismatch_.path.empty() ? "value" : "field " + mismatch_.path) + " of type " +
                     type;
  }

  static std::string TypeName(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_MESSAGE:
      case FieldDescriptor::TYPE_GROUP:
        return f->message_type()->full_name();
      case FieldDescriptor::TYPE_ENUM:
        return f->enum_type()->full_name();
      default:
        return f->type_name();
    }
  }

  // ---- values into fields ----

  bool ReadMessage(Message* m, int depth) {
    if (depth > kMaxDepth) return Syntax("exceeded max depth");
    static const Descriptor* const mv = MetricValue::descriptor();
    static const Reflection* const mv_refl = MetricValue::default_instance().GetReflection();
    static const Descriptor* const smv = StringMetricValue::descriptor();
    static const Reflection* const smv_refl = StringMetricValue::default_instance().GetReflection();
    const Descriptor* d = m->GetDescriptor();
    const Reflection* refl = m->GetReflection();
    if (d == mv && refl == mv_refl) return ReadMetricValue(static_cast<MetricValue*>(m), depth);
    if (d == smv && refl == smv_refl) {
      return ReadStringMetricValue(static_cast<StringMetricValue*>(m), depth);
    }
    const FieldIndex& idx = IndexOf(d);
    ++p_;  // '{'
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Syntax("looking for beginning of object key string");
      key_.clear();
      if (!String(&key_)) return false;
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Syntax("after object key");
      ++p_;
      Ws();
      if (p_ == end_) return Eof();
      const FieldDescriptor* f = idx.Find(key_);
      if (f == nullptr) {
        if (!SkipValue(depth + 1)) return false;
      } else if (!ReadField(m, f, depth + 1)) {
        return false;
      }
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return Syntax("after object key:value pair");
    }
  }

  bool ReadField(Message* m, const FieldDescriptor* f, int depth) {
    const Reflection* r = m->GetReflection();
    const char c = *p_;
    if (c == 'n') return Literal("null");
    if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      path_.push_back({f, -1, false});
      bool ok;
      if (f->is_map()) {
        ok = ReadMap(m, r, f, depth);
      } else if (f->is_repeated()) {
        ok = ReadList(m, r, f, depth);
      } else if (c != '{') {
        ok = MismatchSkip(f, depth);
      } else {
        Message* sub = r->MutableMessage(m, f);
        sub->Clear();
        ok = ReadMessage(sub, depth);
      }
      if (ok) path_.pop_back();
      return ok;
    }
    Scalar v;
    switch (ReadScalar(f, &v, depth, f)) {
      case Got::kSyntax:
        return false;
      case Got::kValue:
        SetScalar(m, r, f, &v);
        return true;
      default:
        return true;
    }
  }

  bool MismatchSkip(const FieldDescriptor* f, int depth, const FieldDescriptor* leaf = nullptr) {
    JsonKind k = KindOf(*p_);
    if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
    Mismatch(k, TypeName(f), leaf);
    return SkipValue(depth);
  }

  bool ReadList(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    if (*p_ != '[') {
      JsonKind k = KindOf(*p_);
      if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
      Mismatch(k, "list of " + TypeName(f));
      return SkipValue(depth);
    }
    r->ClearField(m, f);
    ++p_;
    Ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (int i = 0;; ++i) {
      Ws();
      if (p_ == end_) return Eof();
      path_.back().index = i;
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (*p_ == '{') {
          if (!ReadMessage(r->AddMessage(m, f), depth + 1)) return false;
        } else if (*p_ == 'n' && nullIsEmpty_) {
          if (!Literal("null")) return false;
          r->AddMessage(m, f);
        } else if (!MismatchSkip(f, depth + 1)) {
          return false;
        }
      } else {
        Scalar v;
        Got g = ReadScalar(f, &v, depth + 1, nullptr);
        if (g == Got::kSyntax) return false;
        if (g == Got::kValue) AddScalar(m, r, f, &v);
        if (g == Got::kNull) Mismatch(JsonKind::kNull, TypeName(f));
      }
      path_.back().index = -1;
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return Syntax("after array element");
    }
  }

  bool ReadMap(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
    if (*p_ != '{') {
      JsonKind k = KindOf(*p_);
      if (k == JsonKind::kNone) return Syntax("looking for beginning of value");
      Mismatch(k, "map of " + TypeName(f->message_type()->map_value()));
      return SkipValue(depth);
    }
    r->ClearField(m, f);
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    ++p_;
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    path_.back().map = true;
    for (;;) {
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Syntax("looking for beginning of object key string");
      std::string key;
      if (!String(&key)) return false;
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Syntax("after object key");
      ++p_;
      Ws();
      if (p_ == end_) return Eof();

      Message* entry = r->AddMessage(m, f);
      const Reflection* er = entry->GetReflection();
      bool keep = SetMapKey(entry, er, kf, std::move(key));
      if (!keep) {
        Mismatch(JsonKind::kString, "map key " + TypeName(kf));
        if (!SkipValue(depth + 1)) return false;
      } else if (*p_ == 'n') {
        if (!Literal("null")) return false;
        Mismatch(JsonKind::kNull, TypeName(vf));
        keep = false;
      } else if (vf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (*p_ == '{') {
          if (!ReadMessage(er->MutableMessage(entry, vf), depth + 1)) return false;
        } else {
          if (!MismatchSkip(vf, depth + 1)) return false;
          keep = false;
        }
      } else {
        Scalar v;
        Got g = ReadScalar(vf, &v, depth + 1, nullptr);
        if (g == Got::kSyntax) return false;
        if (g == Got::kValue) {
          SetScalar(entry, er, vf, &v);
        } else {
          keep = false;
        }
      }
      if (!keep) r->RemoveLast(m, f);

      Ws();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        path_.back().map = false;
        return true;
      }
      return Syntax("after object key:value pair");
    }
  }

  static bool SetMapKey(Message* entry, const Reflection* er, const FieldDescriptor* kf,
                        std::string key) {
    switch (kf->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        er->SetString(entry, kf, std::move(key));
        return true;
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64: {
        int64_t v;
        auto res = std::from_chars(key.data(), key.data() + key.size(), v);
        if (key.empty() || res.ec != std::errc() || res.ptr != key.data() + key.size())
          return false;
        if (kf->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
          if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return false;
          er->SetInt32(entry, kf, static_cast<int32_t>(v));
        } else {
          er->SetInt64(entry, kf, v);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t v;
        if (key.empty() || key[0] == '-') return false;
        auto res = std::from_chars(key.data(), key.data() + key.size(), v);
        if (res.ec != std::errc() || res.ptr != key.data() + key.size()) return false;
        if (kf->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
          if (v > std::numeric_limits<uint32_t>::max()) return false;
          er->SetUInt32(entry, kf, static_cast<uint32_t>(v));
        } else {
          er->SetUInt64(entry, kf, v);
        }
        return true;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        if (key == "true" || key == "false") {
          er->SetBool(entry, kf, key == "true");
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  // A decimal text that overflowed a double: too large, or merely too small
  // (which reads as zero, as in the number's own rounding).
  static bool TooLarge(std::string_view t) {
    size_t i = (t[0] == '-') ? 1 : 0;
    int int_digits = 0, lead_zeros = 0;
    bool seen = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (t[i] != '0') seen = true;
      if (seen) ++int_digits;
    }
    if (i < t.size() && t[i] == '.') {
      for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        if (!seen && t[i] == '0') {
          ++lead_zeros;
        } else {
          seen = true;
        }
      }
    }
    int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      bool neg = false;
      if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
      for (; i < t.size(); ++i) {
        if (exp < 100000) exp = exp * 10 + (t[i] - '0');
      }
      if (neg) exp = -exp;
    }
    const int64_t order = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
    return order > 0;
  }

  Got ReadNumber(const FieldDescriptor* f, Scalar* v, const FieldDescriptor* leaf) {
    std::string_view t;
    bool integer;
    if (!Number(&t, &integer)) return Got::kSyntax;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
      case FieldDescriptor::CPPTYPE_ENUM: {
        int64_t x;
        if (!integer || std::from_chars(b, e, x).ec != std::errc()) break;
        if (f->cpp_type() != FieldDescriptor::CPPTYPE_INT64 &&
            (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()))
          break;
        v->i = x;
        return Got::kValue;
      }
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64: {
        uint64_t x;
        if (!integer || t[0] == '-' || std::from_chars(b, e, x).ec != std::errc()) break;
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32 &&
            x > std::numeric_limits<uint32_t>::max())
          break;
        v->u = x;
        return Got::kValue;
      }
      case FieldDescriptor::CPPTYPE_DOUBLE:
      case FieldDescriptor::CPPTYPE_FLOAT: {
        double x = 0;
        auto res = std::from_chars(b, e, x);
        if (res.ec == std::errc::result_out_of_range) {
          if (TooLarge(t)) break;
          x = t[0] == '-' ? -0.0 : 0.0;
        } else if (res.ec != std::errc()) {
          break;
        }
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT &&
            std::fabs(x) > std::numeric_limits<float>::max())
          break;
        v->d = x;
        return Got::kValue;
      }
      default:
        break;
    }
    Mismatch(JsonKind::kNumber, TypeName(f), leaf);
    return Got::kMismatch;
  }

  Got ReadScalar(const FieldDescriptor* f, Scalar* v, int depth, const FieldDescriptor* leaf) {
    const char c = *p_;
    switch (c) {
      case 'n':
        return Literal("null") ? Got::kNull : Got::kSyntax;
      case 't':
      case 'f':
        if (!Literal(c == 't' ? "true" : "false")) return Got::kSyntax;
        if (f->cpp_type() != FieldDescriptor::CPPTYPE_BOOL) {
          Mismatch(JsonKind::kBool, TypeName(f), leaf);
          return Got::kMismatch;
        }
        v->b = c == 't';
        return Got::kValue;
      case '"': {
        const auto t = f->cpp_type();
        const bool closed_enum =
            t == FieldDescriptor::CPPTYPE_ENUM &&
            f->enum_type()->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2;
        if (t != FieldDescriptor::CPPTYPE_STRING && !closed_enum) {
          if (!String(nullptr)) return Got::kSyntax;
          Mismatch(JsonKind::kString, TypeName(f), leaf);
          return Got::kMismatch;
        }
        if (!String(&v->s)) return Got::kSyntax;
        if (closed_enum) {
          const EnumValueDescriptor* ev = f->enum_type()->FindValueByName(v->s);
          if (ev == nullptr) {
            Mismatch(JsonKind::kString, TypeName(f), leaf);
            return Got::kMismatch;
          }
          v->i = ev->number();
        } else if (f->type() == FieldDescriptor::TYPE_BYTES) {
          std::string raw;
          if (!internal::DecodeBase64(v->s, &raw)) {
            Mismatch(JsonKind::kString, TypeName(f), leaf);
            return Got::kMismatch;
          }
          v->s = std::move(raw);
        }
        return Got::kValue;
      }
      case '{':
      case '[':
        Mismatch(KindOf(c), TypeName(f), leaf);
        return SkipValue(depth) ? Got::kMismatch : Got::kSyntax;
      default:
        if (KindOf(c) != JsonKind::kNumber) {
          Syntax("looking for beginning of value");
          return Got::kSyntax;
        }
        return ReadNumber(f, v, leaf);
    }
  }

  // ---- metric values without reflection ----

  // Reads the members of an object, calling `member(key)` with the reader at
  // each member's value.
  template <class F>
  bool Members(F&& member) {
    ++p_;  // '{'
    Ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != '"') return Syntax("looking for beginning of object key string");
      key_.clear();
      if (!String(&key_)) return false;
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ != ':') return Syntax("after object key");
      ++p_;
      Ws();
      if (p_ == end_) return Eof();
      if (!member(key_)) return false;
      Ws();
      if (p_ == end_) return Eof();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return Syntax("after object key:value pair");
    }
  }

  // The general path for a value that is not of the plain expected form.
  bool Slow(const Descriptor* d, int number, int depth, Scalar* v, bool* got) {
    const FieldDescriptor* f = d->FindFieldByNumber(number);
    Got g = ReadScalar(f, v, depth, f);
    *got = g == Got::kValue;
    return g != Got::kSyntax;
  }

  bool Text(std::string* dst, const Descriptor* d, int number, int depth) {
    if (*p_ == '"') {
      dst->clear();
      return String(dst);
    }
    Scalar v;
    bool got;
    return Slow(d, number, depth, &v, &got);  // null, or a mismatch
  }

  bool Double(double* dst, const Descriptor* d, int number, int depth) {
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view t;
      bool integer;
      if (!Number(&t, &integer)) return false;
      if (std::from_chars(t.data(), t.data() + t.size(), *dst).ec == std::errc()) return true;
      p_ = at;
    }
    Scalar v;
    bool got;
    if (!Slow(d, number, depth, &v, &got)) return false;
    if (got) *dst = v.d;
    return true;
  }

  bool Int64(int64_t* dst, const Descriptor* d, int number, int depth) {
    const char* at = p_;
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view t;
      bool integer;
      if (!Number(&t, &integer)) return false;
      if (integer && std::from_chars(t.data(), t.data() + t.size(), *dst).ec == std::errc()) {
        return true;
      }
      p_ = at;
    }
    Scalar v;
    bool got;
    if (!Slow(d, number, depth, &v, &got)) return false;
    if (got) *dst = v.i;
    return true;
  }

  bool ReadMetricValue(MetricValue* m, int depth) {
    const Descriptor* d = MetricValue::descriptor();
    return Members([&](std::string_view key) {
      double x;
      int64_t i;
      switch (MatchKey(key, kMetricValueKeys)) {
        case 4:
          return Text(m->mutable_metric(), d, 4, depth + 1);
        case 5:
          return Text(m->mutable_endpoint(), d, 5, depth + 1);
        case 6:
          return Text(m->mutable_tags(), d, 6, depth + 1);
        case 7:
          x = m->value();
          if (!Double(&x, d, 7, depth + 1)) return false;
          m->set_value(x);
          return true;
        case 8:
          i = m->timestamp();
          if (!Int64(&i, d, 8, depth + 1)) return false;
          m->set_timestamp(i);
          return true;
        case 9:
          return Text(m->mutable_metrictype(), d, 9, depth + 1);
        case 10:
          i = m->frequency();
          if (!Int64(&i, d, 10, depth + 1)) return false;
          m->set_frequency(i);
          return true;
        default:
          return SkipValue(depth + 1);
      }
    });
  }

  bool ReadStringMetricValue(StringMetricValue* m, int depth) {
    const Descriptor* d = StringMetricValue::descriptor();
    return Members([&](std::string_view key) {
      int64_t i;
      switch (MatchKey(key, kStringMetricValueKeys)) {
        case 4:
          return Text(m->mutable_metric(), d, 4, depth + 1);
        case 5:
          return Text(m->mutable_endpoint(), d, 5, depth + 1);
        case 6:
          return Text(m->mutable_tags(), d, 6, depth + 1);
        case 7:
          return Text(m->mutable_value(), d, 7, depth + 1);
        case 8:
          i = m->timestamp();
          if (!Int64(&i, d, 8, depth + 1)) return false;
          m->set_timestamp(i);
          return true;
        default:
          return SkipValue(depth + 1);
      }
    });
  }

  static void SetScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar* v) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, static_cast<int32_t>(v->i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(m, f, v->i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(m, f, static_cast<uint32_t>(v->u));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(m, f, v->u);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, v->d);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(m, f, static_cast<float>(v->d));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(m, f, v->b);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // An undeclared number of a closed enumeration goes, as on the wire,
        // to the fields of undeclared numbers, so that nothing is lost.
        r->SetEnumValue(m, f, static_cast<int>(v->i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, std::move(v->s));
        break;
      default:
        break;
    }
  }

  static void AddScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar* v) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(m, f, static_cast<int32_t>(v->i));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(m, f, v->i);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(m, f, static_cast<uint32_t>(v->u));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(m, f, v->u);
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(m, f, v->d);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(m, f, static_cast<float>(v->d));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        r->AddBool(m, f, v->b);
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(m, f, static_cast<int>(v->i));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(m, f, std::move(v->s));
        break;
      default:
        break;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const bool nullIsEmpty_;
  std::string key_;
  std::vector<PathElem> path_;
  JsonMismatch mismatch_;
  std::string mismatch_text_;
  std::string syntax_text_;
};

}  // namespace

common::Error FromJson(std::string_view json, Message* msg, JsonMismatch* mismatch,
                       JsonNulls nulls) {
  msg->Clear();
  Reader r(json, nulls);
  if (mismatch) *mismatch = JsonMismatch();
  if (!r.TopMessage(msg)) {
    msg->Clear();
    return common::Error(r.syntax_text());
  }
  if (r.has_mismatch()) {
    if (mismatch) *mismatch = r.mismatch();
    return common::Error(r.mismatch_text());
  }
  return common::Error();
}

namespace internal {

common::Error FromJsonArray(std::string_view json, const Descriptor* type,
                            const std::function<Message*()>& add,
                            const std::function<void()>& clear, JsonMismatch* mismatch,
                            JsonNulls nulls) {
  Reader r(json, nulls);
  if (mismatch) *mismatch = JsonMismatch();
  if (!r.TopArray(type, add)) {
    clear();
    return common::Error(r.syntax_text());
  }
  if (r.has_mismatch()) {
    if (mismatch) *mismatch = r.mismatch();
    return common::Error(r.mismatch_text());
  }
  return common::Error();
}

}  // namespace internal

}  // namespace message::tessal3
