// The reader of the JSON form (json.h states what it accepts), internal to
// this package. Its parts are in files by what they read:
//   json_reader.cpp         the top-level documents, values skipped unread,
//                           the wording of syntax faults and mismatches;
//   json_read_message.cpp   messages through reflection: fields, lists, maps;
//   json_read_scalar.cpp    one number, text, truth value or enumeration value
//                           into a field, and map keys;
//   json_read_metric_value.cpp  the two metric values, lists of them and
//                           the upload batch without reflection (buffer
//                           files, plug-in output and ingest bodies hold
//                           little else).
// The tokens come from common/json's Lexer.
//
// A JsonReader reads one text once, in one thread.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/lexer.h"
#include "message/tessal3/json.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3::internal {

// Deeper documents are refused so that hostile input cannot exhaust the stack.
inline constexpr int kMaxJsonDepth = 1000;

class JsonReader {
 public:
  JsonReader(std::string_view in, JsonNulls nulls)
      : lex_(in), nullIsEmpty_(nulls == JsonNulls::kEmptyMessage) {}

  // Fills a message from the object that is the whole text.
  bool TopMessage(google::protobuf::Message* m);
  // Fills a list from the array that is the whole text.
  bool TopArray(const google::protobuf::Descriptor* type,
                const std::function<google::protobuf::Message*()>& add);
  // TopArray for the metric values, appended to `out`: a std::vector or a
  // RepeatedPtrField of MetricValue or StringMetricValue.
  template <class List>
  bool TopMetricValues(List* out);

  bool has_mismatch() const { return mismatch_.found != JsonKind::kNone; }
  const JsonMismatch& mismatch() const { return mismatch_; }
  const std::string& mismatch_text() const { return mismatch_text_; }
  // The message of the syntax fault after TopMessage or TopArray failed.
  std::string SyntaxText() const;

 private:
  using Fault = common::json::Fault;
  using Step = common::json::Lexer::Step;
  using FieldDescriptor = google::protobuf::FieldDescriptor;
  using Message = google::protobuf::Message;
  using Reflection = google::protobuf::Reflection;
  using MetricValue = ::tessal3::TransferRequest_MetricValue;
  using StringMetricValue = ::tessal3::TransferStringRequest_MetricValue;
  using TransferRequest = ::tessal3::TransferRequest;

  struct PathElem {
    const FieldDescriptor* field;  // null for an element of the top-level list
    int64_t index;                 // element index, -1 when none
    bool map;                      // inside a map value
  };

  enum class Got { kValue, kNull, kMismatch, kSyntax };

  // One scalar read from the text, before it is stored in a field.
  struct Scalar {
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    std::string s;
  };

  // The array that is the whole text, element by element: `add()` gives the
  // message an object or (as nulls are read) a null stands for, and
  // `read(message)` reads the object into it.
  template <class Add, class Read>
  bool TopList(const google::protobuf::Descriptor* type, Add&& add, Read&& read);

  // json_reader.cpp
  bool Syntax(Fault f) { return lex_.Fail(f); }
  // White space, then the byte where a value begins (not the end).
  bool ValueStart() {
    lex_.SkipSpace();
    return lex_.More();
  }
  bool SkipValue(int depth);
  std::string PathText() const;
  // `leaf` is the singular field being filled, when it is not on the path.
  void Mismatch(JsonKind found, const std::string& type, const FieldDescriptor* leaf = nullptr);
  static std::string TypeName(const FieldDescriptor* f);

  // json_read_message.cpp
  bool ReadMessage(Message* m, int depth);
  bool ReadField(Message* m, const FieldDescriptor* f, int depth);
  bool MismatchSkip(const FieldDescriptor* f, int depth, const FieldDescriptor* leaf = nullptr);
  bool ReadList(Message* m, const Reflection* r, const FieldDescriptor* f, int depth);
  bool ReadMap(Message* m, const Reflection* r, const FieldDescriptor* f, int depth);
  // Sets the singular field f, or adds an element to the list f.
  static void StoreScalar(Message* m, const Reflection* r, const FieldDescriptor* f, Scalar* v,
                          bool add);

  // json_read_scalar.cpp
  Got ReadScalar(const FieldDescriptor* f, Scalar* v, int depth, const FieldDescriptor* leaf);
  Got ReadNumber(const FieldDescriptor* f, Scalar* v, const FieldDescriptor* leaf);
  static bool SetMapKey(Message* entry, const Reflection* er, const FieldDescriptor* kf,
                        std::string key);

  // json_read_metric_value.cpp
  // M is MetricValue or StringMetricValue (instantiated there).
  template <class M>
  bool ReadMetricValue(M* m, int depth);
  bool MetricValueList(google::protobuf::RepeatedPtrField<MetricValue>* list,
                       const FieldDescriptor* f, int depth);
  bool ReadTransferRequest(TransferRequest* m, int depth);
  bool Slow(const google::protobuf::Descriptor* d, int number, int depth, Scalar* v, bool* got);
  bool Text(std::string* dst, const google::protobuf::Descriptor* d, int number, int depth);
  template <class T>  // double or int64_t
  bool PlainNumber(T* dst, const google::protobuf::Descriptor* d, int number, int depth);
  template <class T>
  bool ShortNumber(T* dst);

  common::json::Lexer lex_;
  const bool nullIsEmpty_;
  std::string key_;
  std::vector<PathElem> path_;
  JsonMismatch mismatch_;
  std::string mismatch_text_;
};

// The few list operations the readers of metric values need, alike for a
// std::vector and a RepeatedPtrField.
template <class M>
M* AddValue(std::vector<M>* out) {
  return &out->emplace_back();
}
template <class M>
M* AddValue(google::protobuf::RepeatedPtrField<M>* out) {
  return out->Add();
}
template <class M>
void ReserveValues(std::vector<M>* out, size_t n) {
  out->reserve(n);
}
template <class M>
void ReserveValues(google::protobuf::RepeatedPtrField<M>* out, size_t n) {
  out->Reserve(static_cast<int>(n));
}
template <class M>
void ClearValues(std::vector<M>* out) {
  out->clear();
}
template <class M>
void ClearValues(google::protobuf::RepeatedPtrField<M>* out) {
  out->Clear();
}

template <class Add, class Read>
bool JsonReader::TopList(const google::protobuf::Descriptor* type, Add&& add, Read&& read) {
  if (!ValueStart()) return false;
  const char c = lex_.Peek();
  if (c == 'n') return lex_.Literal("null") && lex_.End();
  if (c != '[') {
    JsonKind k = common::json::Lexer::KindOf(c);
    if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
    Mismatch(k, "list of " + type->full_name());
    return SkipValue(1) && lex_.End();
  }
  int64_t i = 0;
  Step s = lex_.FirstElement();
  for (; s == Step::kItem; s = lex_.NextElement(), ++i) {
    if (!ValueStart()) return false;
    path_.push_back({nullptr, i, false});
    const char e = lex_.Peek();
    if (e == '{') {
      if (!read(add())) return false;
    } else if (e == 'n' && nullIsEmpty_) {
      if (!lex_.Literal("null")) return false;
      add();
    } else {
      JsonKind k = common::json::Lexer::KindOf(e);
      if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
      Mismatch(k, type->full_name());
      if (!SkipValue(2)) return false;
    }
    path_.pop_back();
  }
  return s == Step::kEnd && lex_.End();
}

}  // namespace message::tessal3::internal
