// Messages of any type through reflection: their members, lists and maps.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/member_name.h"
#include "message/tessal3/json_reader.h"

namespace message::tessal3::internal {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// The fields of one message type, looked up by member name.
struct FieldIndex {
  // Filled once by IndexOf with the descriptor's own fields in declaration order and never changed
  // afterwards, so threads can read it without a lock.
  std::vector<const FieldDescriptor*> fields;

  // Returns nullptr when FindMemberName matches no field name; ReadMessage then skips the member's
  // value instead of failing.
  const FieldDescriptor* Find(std::string_view name) const {
    auto it = common::json::FindMemberName(fields.begin(), fields.end(), name,
                                           [](const FieldDescriptor* f) { return f->name(); });
    return it == fields.end() ? nullptr : *it;
  }
};

// Builds each descriptor's index once per process and caches the pointer per thread. The mutex and
// map are made with new and never destroyed, so the returned reference stays valid for the life of
// the process.
const FieldIndex& IndexOf(const Descriptor* d) {
  // Each thread keeps its own view of the shared table, so the common case
  // takes no lock.
  thread_local std::unordered_map<const Descriptor*, const FieldIndex*> local;
  auto it = local.find(d);
  if (it != local.end()) return *it->second;
  // Function-local statics are initialized once, even with threads racing, so every thread shares
  // this one mutex and map.
  static std::mutex& mu = *new std::mutex;
  static auto& shared = *new std::unordered_map<const Descriptor*, std::unique_ptr<FieldIndex>>;
  const FieldIndex* idx;
  {
    std::lock_guard<std::mutex> lock(mu);
    // operator[] inserts an empty pointer the first time a descriptor is seen; the null check then
    // builds its index exactly once under the lock.
    auto& slot = shared[d];
    if (!slot) {
      slot = std::make_unique<FieldIndex>();
      for (int i = 0; i < d->field_count(); ++i) slot->fields.push_back(d->field(i));
    }
    // Entries are never erased and each index lives on the heap, so this pointer stays valid after
    // the lock is released and as the map grows.
    idx = slot.get();
  }
  local.emplace(d, idx);
  return *idx;
}

}  // namespace

// Returns true only when the object closes cleanly. Members with no matching field are skipped;
// members that appear twice are each read, so the later value wins.
bool JsonReader::ReadMessage(Message* m, int depth) {
  if (depth > kMaxJsonDepth) return Syntax(Fault::kTooDeep);
  // Matching both descriptor and reflection picks out the generated classes; the static_casts
  // below depend on that.
  static const Descriptor* const mv = MetricValue::descriptor();
  static const Reflection* const mv_refl = MetricValue::default_instance().GetReflection();
  static const Descriptor* const smv = StringMetricValue::descriptor();
  static const Reflection* const smv_refl = StringMetricValue::default_instance().GetReflection();
  static const Descriptor* const tr = TransferRequest::descriptor();
  static const Reflection* const tr_refl = TransferRequest::default_instance().GetReflection();
  const Descriptor* d = m->GetDescriptor();
  const Reflection* refl = m->GetReflection();
  // The generated types only (a dynamic message of the same type has a
  // reflection of its own, and takes the general path).
  if (d == mv && refl == mv_refl) return ReadMetricValue(static_cast<MetricValue*>(m), depth);
  if (d == smv && refl == smv_refl)
    return ReadMetricValue(static_cast<StringMetricValue*>(m), depth);
  if (d == tr && refl == tr_refl)
    return ReadTransferRequest(static_cast<TransferRequest*>(m), depth);
  const FieldIndex& idx = IndexOf(d);
  // key_ is reused for every member; Find reads it before the next call overwrites it.
  Step s = lex_.FirstMember(&key_);
  for (; s == Step::kItem; s = lex_.NextMember(&key_)) {
    if (!ValueStart()) return false;
    const FieldDescriptor* f = idx.Find(key_);
    // A known field or a skipped unknown member both go one level deeper.
    if (!(f == nullptr ? SkipValue(depth + 1) : ReadField(m, f, depth + 1))) return false;
  }
  // Any step other than kEnd, such as a malformed member, ends the loop and fails.
  return s == Step::kEnd;
}

bool JsonReader::ReadField(Message* m, const FieldDescriptor* f, int depth) {
  const Reflection* r = m->GetReflection();
  const char c = lex_.Peek();
  // A null leaves the field as it was; success depends only on the literal being well formed.
  if (c == 'n') return lex_.Literal("null");
  if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    // The path entry is popped only on success, so after a failure path_ still ends at the field
    // where reading stopped.
    path_.push_back({f, -1, false});
    bool ok;
    if (f->is_map()) {
      ok = ReadMap(m, r, f, depth);
    } else if (f->is_repeated()) {
      ok = ReadList(m, r, f, depth);
    } else if (c != '{') {
      ok = MismatchSkip(f, depth);
    } else {
      // Clearing first makes an object replace an earlier value of the field instead of merging
      // into it.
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
      StoreScalar(m, r, f, &v, false);
      return true;
    // A null or a mismatch (which ReadScalar has already reported) leaves the field unchanged and
    // reading goes on.
    default:
      return true;
  }
}

// A value that cannot start any JSON kind is a syntax error; anything else is reported as a
// mismatch and skipped whole.
bool JsonReader::MismatchSkip(const FieldDescriptor* f, int depth, const FieldDescriptor* leaf) {
  JsonKind k = common::json::Lexer::KindOf(lex_.Peek());
  if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
  Mismatch(k, TypeName(f), leaf);
  return SkipValue(depth);
}

// A non-array leaves the field untouched. An array replaces the contents, and i counts input
// elements, including dropped ones: for an int32 list [1, "x", 3], 1 and 3 are stored and the
// mismatch is reported at index 1.
bool JsonReader::ReadList(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
  if (lex_.Peek() != '[') {
    JsonKind k = common::json::Lexer::KindOf(lex_.Peek());
    if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
    Mismatch(k, "list of " + TypeName(f));
    return SkipValue(depth);
  }
  r->ClearField(m, f);
  int64_t i = 0;
  Step s = lex_.FirstElement();
  for (; s == Step::kItem; s = lex_.NextElement(), ++i) {
    if (!ValueStart()) return false;
    path_.back().index = i;
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const char c = lex_.Peek();
      if (c == '{') {
        if (!ReadMessage(r->AddMessage(m, f), depth + 1)) return false;
      } else if (c == 'n' && nullIsEmpty_) {
        if (!lex_.Literal("null")) return false;
        r->AddMessage(m, f);
      } else if (!MismatchSkip(f, depth + 1)) {
        return false;
      }
    } else {
      Scalar v;
      Got g = ReadScalar(f, &v, depth + 1, nullptr);
      if (g == Got::kSyntax) return false;
      if (g == Got::kValue) StoreScalar(m, r, f, &v, true);
      // ReadScalar reports its own mismatches but not null, so a null element is reported here and
      // dropped.
      if (g == Got::kNull) Mismatch(JsonKind::kNull, TypeName(f));
    }
    path_.back().index = -1;
  }
  return s == Step::kEnd;
}

// Each entry is added before its key and value are known, and removed again if either is unusable,
// so the map keeps only complete entries.
bool JsonReader::ReadMap(Message* m, const Reflection* r, const FieldDescriptor* f, int depth) {
  if (lex_.Peek() != '{') {
    JsonKind k = common::json::Lexer::KindOf(lex_.Peek());
    if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
    Mismatch(k, "map of " + TypeName(f->message_type()->map_value()));
    return SkipValue(depth);
  }
  r->ClearField(m, f);
  const FieldDescriptor* kf = f->message_type()->map_key();
  const FieldDescriptor* vf = f->message_type()->map_value();
  std::string key;
  path_.back().map = true;
  Step s = lex_.FirstMember(&key);
  for (; s == Step::kItem; s = lex_.NextMember(&key)) {
    if (!ValueStart()) return false;
    Message* entry = r->AddMessage(m, f);
    const Reflection* er = entry->GetReflection();
    // SetMapKey converts the text to the key's type and returns false if it cannot.
    bool keep = SetMapKey(entry, er, kf, std::move(key));
    if (!keep) {
      Mismatch(JsonKind::kString, "map key " + TypeName(kf));
      if (!SkipValue(depth + 1)) return false;
    } else if (lex_.Peek() == 'n') {
      if (!lex_.Literal("null")) return false;
      Mismatch(JsonKind::kNull, TypeName(vf));
      keep = false;
    } else if (vf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (lex_.Peek() == '{') {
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
        StoreScalar(entry, er, vf, &v, false);
      } else {
        keep = false;
      }
    }
    // RemoveLast takes off the entry added at the top of this iteration.
    if (!keep) r->RemoveLast(m, f);
  }
  if (s != Step::kEnd) return false;
  // Reset only on success, like the pop in ReadField.
  path_.back().map = false;
  return true;
}

// With add set the value is appended, as for list elements; otherwise the field is set. Each type
// reads its own Scalar member: i, u, d, b or s.
void JsonReader::StoreScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar* v,
                             bool add) {
  switch (f->cpp_type()) {
    // ReadNumber has already kept int32 and enum numbers within int32 range, so the narrowing
    // casts do not change them.
    case FieldDescriptor::CPPTYPE_INT32:
      add ? r->AddInt32(m, f, static_cast<int32_t>(v->i))
          : r->SetInt32(m, f, static_cast<int32_t>(v->i));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      add ? r->AddInt64(m, f, v->i) : r->SetInt64(m, f, v->i);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      add ? r->AddUInt32(m, f, static_cast<uint32_t>(v->u))
          : r->SetUInt32(m, f, static_cast<uint32_t>(v->u));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      add ? r->AddUInt64(m, f, v->u) : r->SetUInt64(m, f, v->u);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      add ? r->AddDouble(m, f, v->d) : r->SetDouble(m, f, v->d);
      break;
    // ReadNumber rejects magnitudes above float's maximum, so this cast only rounds.
    case FieldDescriptor::CPPTYPE_FLOAT:
      add ? r->AddFloat(m, f, static_cast<float>(v->d))
          : r->SetFloat(m, f, static_cast<float>(v->d));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      add ? r->AddBool(m, f, v->b) : r->SetBool(m, f, v->b);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // An undeclared number of a closed enumeration goes, as on the wire,
      // to the fields of undeclared numbers, so that nothing is lost.
      add ? r->AddEnumValue(m, f, static_cast<int>(v->i))
          : r->SetEnumValue(m, f, static_cast<int>(v->i));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      // The text is moved out, so v->s must not be read again afterwards.
      add ? r->AddString(m, f, std::move(v->s)) : r->SetString(m, f, std::move(v->s));
      break;
    // Message fields never reach here; every caller handles them first.
    default:
      break;
  }
}

}  // namespace message::tessal3::internal
