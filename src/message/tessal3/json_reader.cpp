/*
 * Reads whole JSON documents into protobuf messages, lists of messages or lists of metric values,
 * and words the reader's faults. Each entry point builds one JsonReader, runs one Top call and
 * checks two outcomes. A false return is a syntax fault held by the lexer and worded by
 * SyntaxText. A value of the wrong kind only records a mismatch, and reading goes on. After a
 * syntax fault the output is cleared; after a mismatch the values read so far stay and the first
 * mismatch's text is returned.
 */
#include "message/tessal3/json_reader.h"

#include <string>

#include "message/tessal3/json.h"

namespace message::tessal3 {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Gives the word used in mismatch text, as "number" in "cannot unmarshal number into ..."; kNone
// and any value outside the enumeration give an empty string.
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

namespace internal {

// A top-level null leaves the message as it is, while a string, number, bool or array records a
// mismatch naming the message type and is skipped. Either way lex_.End() must then find only white
// space, else the trailing data is a syntax fault.
bool JsonReader::TopMessage(Message* m) {
  if (!ValueStart()) return false;
  const char c = lex_.Peek();
  if (c == '{') {
    if (!ReadMessage(m, 1)) return false;
  } else if (c == 'n') {
    if (!lex_.Literal("null")) return false;
  } else {
    JsonKind k = common::json::Lexer::KindOf(c);
    if (k == JsonKind::kNone) return Syntax(Fault::kInvalidValueStart);
    Mismatch(k, m->GetDescriptor()->full_name());
    if (!SkipValue(1)) return false;
  }
  return lex_.End();
}

bool JsonReader::TopArray(const Descriptor* type, const std::function<Message*()>& add) {
  // Elements are read at depth 2 because the array itself counts as depth 1.
  return TopList(type, add, [this](Message* m) { return ReadMessage(m, 2); });
}

std::string JsonReader::SyntaxText() const {
  const char* what = nullptr;
  // The two end-of-input faults leave `what` null and fall to the end-of-input message. Example:
  // kMissingColon at offset 7 of a longer text gives "json: invalid character at offset 7 after
  // object key".
  switch (lex_.fault()) {
    case Fault::kNone:
      return "";
    case Fault::kEndOfInput:
    case Fault::kEndOfInputInString:
      break;
    case Fault::kControlCharacter:
      what = "in string literal";
      break;
    case Fault::kInvalidEscape:
      what = "in string escape code";
      break;
    case Fault::kInvalidHexEscape:
      what = "in \\u hexadecimal character escape";
      break;
    case Fault::kInvalidLiteral:
      what = "in literal";
      break;
    case Fault::kInvalidNumber:
      what = "in numeric literal";
      break;
    case Fault::kInvalidFraction:
      what = "after decimal point in numeric literal";
      break;
    case Fault::kInvalidExponent:
      what = "in exponent of numeric literal";
      break;
    case Fault::kInvalidValueStart:
      what = "looking for beginning of value";
      break;
    case Fault::kKeyNotString:
      what = "looking for beginning of object key string";
      break;
    case Fault::kMissingColon:
      what = "after object key";
      break;
    case Fault::kAfterMember:
      what = "after object key:value pair";
      break;
    case Fault::kAfterElement:
      what = "after array element";
      break;
    case Fault::kTooDeep:
      what = "exceeded max depth";
      break;
    case Fault::kDataAfterValue:
      what = "after top-level value";
      break;
  }
  // A fault where the text has ended reads as its end, whatever was looked for.
  if (what == nullptr || lex_.fault_offset() >= lex_.text().size()) {
    return "json: unexpected end of JSON input";
  }
  return "json: invalid character at offset " + std::to_string(lex_.fault_offset()) + " " + what;
}

// Consumes one value of any kind without storing it, so a mismatched or unknown value still leaves
// the lexer just past it. Each object or array adds one to depth, and past kMaxJsonDepth the call
// fails with kTooDeep, which bounds the recursion.
bool JsonReader::SkipValue(int depth) {
  if (depth > kMaxJsonDepth) return Syntax(Fault::kTooDeep);
  if (!ValueStart()) return false;
  switch (lex_.Peek()) {
    case '"':
      return lex_.String(nullptr);
    case 't':
      return lex_.Literal("true");
    case 'f':
      return lex_.Literal("false");
    case 'n':
      return lex_.Literal("null");
    case '{': {
      // Member names are scanned but not kept (null key); a fault ends the loop with a Step other
      // than kEnd, making the result false.
      Step s = lex_.FirstMember(nullptr);
      while (s == Step::kItem) {
        if (!SkipValue(depth + 1)) return false;
        s = lex_.NextMember(nullptr);
      }
      return s == Step::kEnd;
    }
    case '[': {
      Step s = lex_.FirstElement();
      while (s == Step::kItem) {
        if (!SkipValue(depth + 1)) return false;
        s = lex_.NextElement();
      }
      return s == Step::kEnd;
    }
    default: {
      // Any other byte is looked at as the start of a number.
      std::string_view text;
      bool integer;
      return lex_.Number(&text, &integer);
    }
  }
}

// A dot goes before a field name unless it comes first. Example: top-level element 2, then field
// items at index 0, then map field labels gives "[2].items[0].labels{}".
std::string JsonReader::PathText() const {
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

// Only the first mismatch of a read is kept, so the text names the earliest. `element` is the
// top-level list index when the path starts in a list, else -1. Example: with no leaf and a path
// holding just field a (not indexed, not a map value), a number gives path "a", field "a" and
// direct true.
void JsonReader::Mismatch(JsonKind found, const std::string& type, const FieldDescriptor* leaf) {
  if (has_mismatch()) return;
  mismatch_.found = found;
  mismatch_.path = PathText();
  const bool inElement = !path_.empty() && path_.front().field == nullptr;
  mismatch_.element = inElement ? path_.front().index : -1;
  const size_t below = path_.size() - (inElement ? 1 : 0);  // entries below the element
  if (leaf) {
    if (!mismatch_.path.empty()) mismatch_.path.push_back('.');
    mismatch_.path.append(leaf->name());
    mismatch_.field = leaf->name();
    mismatch_.direct = below == 0;
  } else {
    // With no leaf, the field named is the innermost field on the path.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (it->field) {
        mismatch_.field = it->field->name();
        break;
      }
    }
    mismatch_.direct = below == 1 && path_.back().index < 0 && !path_.back().map;
  }
  mismatch_text_ = std::string("json: cannot unmarshal ") + JsonKindName(found) + " into " +
                   (mismatch_.path.empty() ? "value" : "field " + mismatch_.path) + " of type " +
                   type;
}

std::string JsonReader::TypeName(const FieldDescriptor* f) {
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

}  // namespace internal

common::Error FromJson(std::string_view json, Message* msg, JsonMismatch* mismatch,
                       JsonNulls nulls) {
  // Cleared first so that fields absent from the text keep no earlier values.
  msg->Clear();
  internal::JsonReader r(json, nulls);
  // Reset so the caller never sees an earlier call's mismatch when this read has none.
  if (mismatch) *mismatch = JsonMismatch();
  if (!r.TopMessage(msg)) {
    msg->Clear();
    return common::Error(r.SyntaxText());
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
  // The list is not cleared before reading, so elements are appended; `clear` runs only after a
  // syntax fault.
  JsonReader r(json, nulls);
  if (mismatch) *mismatch = JsonMismatch();
  if (!r.TopArray(type, add)) {
    clear();
    return common::Error(r.SyntaxText());
  }
  if (r.has_mismatch()) {
    if (mismatch) *mismatch = r.mismatch();
    return common::Error(r.mismatch_text());
  }
  return common::Error();
}

namespace {

template <class List>
common::Error metricValues(std::string_view json, List* out, JsonMismatch* mismatch,
                           JsonNulls nulls) {
  // Cleared before reading so the list holds only this text's values, and again after a syntax
  // fault.
  ClearValues(out);
  JsonReader r(json, nulls);
  if (mismatch) *mismatch = JsonMismatch();
  if (!r.TopMetricValues(out)) {
    ClearValues(out);
    return common::Error(r.SyntaxText());
  }
  if (r.has_mismatch()) {
    if (mismatch) *mismatch = r.mismatch();
    return common::Error(r.mismatch_text());
  }
  return common::Error();
}

}  // namespace

common::Error FromJsonArray(std::string_view json,
                            std::vector<::tessal3::TransferRequest_MetricValue>* out,
                            JsonMismatch* mismatch, JsonNulls nulls) {
  return metricValues(json, out, mismatch, nulls);
}

common::Error FromJsonArray(std::string_view json,
                            std::vector<::tessal3::TransferStringRequest_MetricValue>* out,
                            JsonMismatch* mismatch, JsonNulls nulls) {
  return metricValues(json, out, mismatch, nulls);
}

common::Error FromJsonArray(
    std::string_view json,
    google::protobuf::RepeatedPtrField<::tessal3::TransferRequest_MetricValue>* out,
    JsonMismatch* mismatch, JsonNulls nulls) {
  return metricValues(json, out, mismatch, nulls);
}

common::Error FromJsonArray(
    std::string_view json,
    google::protobuf::RepeatedPtrField<::tessal3::TransferStringRequest_MetricValue>* out,
    JsonMismatch* mismatch, JsonNulls nulls) {
  return metricValues(json, out, mismatch, nulls);
}

}  // namespace internal

}  // namespace message::tessal3
