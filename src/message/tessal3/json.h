// The JSON form of protocol messages.
//
// One form serves the buffer files, plug-in output, the ingest and relay
// bodies and the request logs, so every package reads and writes messages
// through this unit and never through protobuf's own JSON utilities.
//
// Writing (`ToJson`, `AppendJson`, `AppendJsonArray`):
//   - a message is an object whose members are named exactly as the fields
//     (not their JSON names), in declaration order;
//   - a field without presence at its zero value (0, false, empty text, an
//     empty list or map) is left out; a field with presence (proto2, message
//     fields) is written when it is set;
//   - 64-bit integers are JSON numbers (never quoted); doubles are written as
//     ECMAScript writes numbers (5, 1e-7, 100000000000000000000, 1e+21); a NaN
//     or an infinity cannot be written and gives an error, never "null";
//   - enumerations are written as their number, bytes as standard base64,
//     maps as objects with keys in ascending order of their text;
//   - in text, "<", ">" and "&" are written as \u003c, \u003e and \u0026,
//     U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD;
//   - extensions and fields of undeclared numbers are not written.
//
// Reading (`FromJson`, `FromJsonArray`):
//   - the message is cleared first; members are matched to fields by exact
//     name first, then without regard to ASCII letter case; other members are
//     ignored; a later member for the same field replaces the earlier one;
//   - null leaves the field as it is (zero, since the message starts empty);
//     null as an element of a list or a value of a map is a type mismatch,
//     except that with JsonNulls::kEmptyMessage a null element of a list of
//     messages (the top-level list included) is read as an empty message;
//   - integer fields take only in-range JSON integers: not 1.5, 1e3, "12",
//     and no negative number for an unsigned field; doubles take any JSON
//     number within range; text takes only strings (invalid UTF-8 and lone
//     surrogates become U+FFFD); enumerations take a number, and the closed
//     (proto2) ones also a quoted value name;
//   - a member or element of the wrong JSON type is a type mismatch: decoding
//     goes on, every member and element that fits is filled in, and the first
//     mismatch in document order is reported (see JsonMismatch);
//   - malformed JSON (including trailing text, nesting deeper than 1000) is a
//     syntax error: decoding stops and the output is left empty.
//   - any byte sequence gives a value or an error, never a crash or an
//     exception; error texts name fields and offsets but never repeat input
//     text, since a token may be in it.
//
// Thread-safety: every function is reentrant. Threads may read and write
// JSON concurrently as long as each message being filled is used by one
// thread; a message being written must not change meanwhile.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base/error.h"
#include "common/json/lexer.h"

namespace tessal3 {
class TransferRequest_MetricValue;
class TransferStringRequest_MetricValue;
}  // namespace tessal3

namespace message::tessal3 {

// Kinds of JSON value, as a mismatch reports what it found (kNone, kNull,
// kBool, kNumber, kString, kArray, kObject).
using JsonKind = common::json::Kind;

// "null", "bool", "number", "string", "array", "object"; "" for kNone.
const char* JsonKindName(JsonKind k);

// The first type mismatch of a decoding.
struct JsonMismatch {
  JsonKind found = JsonKind::kNone;  // kNone: no mismatch (success or a syntax error)
  // The place, by declared field names and indexes: "MetricValues[2].Value",
  // "[0].Value" for an element of a top-level list, "" for the top level
  // itself. Map keys are never shown (they are input text): "Tags{}".
  std::string path;
  // The declared name of the field that was being filled ("Value", or the
  // list's name for a bad element of it); empty at the top level and for a
  // bad element of a top-level list.
  std::string field;
  // The index of the element of a top-level list that holds the mismatch;
  // -1 when the text is no list or the list itself is the mismatch.
  int64_t element = -1;
  // Whether the mismatched value is a member of that element, or of the
  // top-level message, itself ("[3].Value", "Token"), not the element or the
  // message as a whole nor anything nested within a member.
  bool direct = false;
};

// The message as one JSON object. Fails only for a double or float that is
// not a finite number ("json: unsupported value: NaN", "+Inf", "-Inf").
common::Result<std::string> ToJson(const google::protobuf::Message& msg);

// Appends the JSON object of `msg` to `out`; on error `out` is unchanged.
common::Error AppendJson(const google::protobuf::Message& msg, std::string* out);

// Appends a JSON array of the messages; on error `out` is unchanged.
template <class M>
common::Error AppendJsonArray(const google::protobuf::RepeatedPtrField<M>& list, std::string* out);

template <class M>
common::Error AppendJsonArray(const std::vector<M>& list, std::string* out);

// Appends `s` as a JSON string in double quotes, escaped as above.
void AppendJsonString(std::string_view s, std::string* out);

// How a null element of a list of messages is read: as a type mismatch (the
// element is left out), or as a message with every field empty, so that the
// caller's own checks judge it (the ingest bodies).
enum class JsonNulls { kMismatch, kEmptyMessage };

// Fills `msg` from one JSON object. "null" leaves it empty and succeeds. When
// `mismatch` is given it receives the first type mismatch (kNone otherwise).
common::Error FromJson(std::string_view json, google::protobuf::Message* msg,
                       JsonMismatch* mismatch = nullptr, JsonNulls nulls = JsonNulls::kMismatch);

// Fills `out` (replacing its elements) from a JSON array of objects; "null"
// gives an empty list. On a type mismatch the elements that could be made are
// kept (out->size() is the number of values the decoding produced); on a
// syntax error `out` is left empty. The elements of a repeated field that
// lives on an arena are made on that arena, with their texts.
template <class M>
common::Error FromJsonArray(std::string_view json, google::protobuf::RepeatedPtrField<M>* out,
                            JsonMismatch* mismatch = nullptr,
                            JsonNulls nulls = JsonNulls::kMismatch);

template <class M>
common::Error FromJsonArray(std::string_view json, std::vector<M>* out,
                            JsonMismatch* mismatch = nullptr,
                            JsonNulls nulls = JsonNulls::kMismatch);

// ---- implementation of the templates ----
namespace internal {
common::Error AppendJsonArray(const google::protobuf::Descriptor* type, size_t n,
                              const std::function<const google::protobuf::Message&(size_t)>& at,
                              std::string* out);
common::Error FromJsonArray(std::string_view json, const google::protobuf::Descriptor* type,
                            const std::function<google::protobuf::Message*()>& add,
                            const std::function<void()>& clear, JsonMismatch* mismatch,
                            JsonNulls nulls);
// The lists of metric values, read without reflection.
common::Error FromJsonArray(std::string_view json,
                            std::vector<::tessal3::TransferRequest_MetricValue>* out,
                            JsonMismatch* mismatch, JsonNulls nulls);
common::Error FromJsonArray(std::string_view json,
                            std::vector<::tessal3::TransferStringRequest_MetricValue>* out,
                            JsonMismatch* mismatch, JsonNulls nulls);
common::Error FromJsonArray(
    std::string_view json,
    google::protobuf::RepeatedPtrField<::tessal3::TransferRequest_MetricValue>* out,
    JsonMismatch* mismatch, JsonNulls nulls);
common::Error FromJsonArray(
    std::string_view json,
    google::protobuf::RepeatedPtrField<::tessal3::TransferStringRequest_MetricValue>* out,
    JsonMismatch* mismatch, JsonNulls nulls);

template <class M>
inline constexpr bool kMetricValue =
    std::is_same_v<M, ::tessal3::TransferRequest_MetricValue> ||
    std::is_same_v<M, ::tessal3::TransferStringRequest_MetricValue>;
}  // namespace internal

template <class M>
common::Error AppendJsonArray(const google::protobuf::RepeatedPtrField<M>& list, std::string* out) {
  return internal::AppendJsonArray(
      M::descriptor(), static_cast<size_t>(list.size()),
      [&list](size_t i) -> const google::protobuf::Message& {
        return list.Get(static_cast<int>(i));
      },
      out);
}

template <class M>
common::Error FromJsonArray(std::string_view json, google::protobuf::RepeatedPtrField<M>* out,
                            JsonMismatch* mismatch, JsonNulls nulls) {
  if constexpr (internal::kMetricValue<M>) {
    return internal::FromJsonArray(json, out, mismatch, nulls);
  } else {
    out->Clear();
    return internal::FromJsonArray(
        json, M::descriptor(), [out]() -> google::protobuf::Message* { return out->Add(); },
        [out]() { out->Clear(); }, mismatch, nulls);
  }
}

template <class M>
common::Error AppendJsonArray(const std::vector<M>& list, std::string* out) {
  return internal::AppendJsonArray(
      M::descriptor(), list.size(),
      [&list](size_t i) -> const google::protobuf::Message& { return list[i]; }, out);
}

template <class M>
common::Error FromJsonArray(std::string_view json, std::vector<M>* out, JsonMismatch* mismatch,
                            JsonNulls nulls) {
  if constexpr (internal::kMetricValue<M>) {
    return internal::FromJsonArray(json, out, mismatch, nulls);
  } else {
    out->clear();
    return internal::FromJsonArray(
        json, M::descriptor(),
        [out]() -> google::protobuf::Message* { return &out->emplace_back(); },
        [out]() { out->clear(); }, mismatch, nulls);
  }
}

}  // namespace message::tessal3
