// One scalar value into a field: numbers by the field's type and range, text,
// truth values, bytes as base64, enumeration values; and map keys, which
// come as text whatever the key's type.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "message/tessal3/json_reader.h"
#include "message/tessal3/json_text.h"

namespace message::tessal3::internal {

using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// A decimal text that overflowed a double: too large, or merely too small
// (which reads as zero, as in the number's own rounding).
bool TooLarge(std::string_view t) {
  // Compares the number's decimal order of magnitude with zero. For "1e400": one integer digit
  // plus exponent 400 gives 401, too large. For "0.001e-400": two leading fraction zeros give -2,
  // minus 400 is -402, too small. Only called on text from_chars has already taken, so t is not
  // empty.
  size_t i = (t[0] == '-') ? 1 : 0;
  int int_digits = 0, lead_zeros = 0;
  bool seen = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') seen = true;
    // Leading zeros of the integer part are not counted.
    if (seen) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Only zeros before the first nonzero digit count, and only when the integer part had none.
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
      // Growth stops near 100000, which keeps exp from overflowing; past that, only its sign
      // decides.
      if (exp < 100000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  const int64_t order = (int_digits > 0 ? int_digits : -lead_zeros) + exp;
  return order > 0;
}

}  // namespace

// The whole text must parse as the key's type, so "12x", " 12" and "+12" are all rejected; a false
// result makes ReadMap drop the entry.
bool JsonReader::SetMapKey(Message* entry, const Reflection* er, const FieldDescriptor* kf,
                           std::string key) {
  switch (kf->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      er->SetString(entry, kf, std::move(key));
      return true;
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t v;
      auto res = std::from_chars(key.data(), key.data() + key.size(), v);
      if (key.empty() || res.ec != std::errc() || res.ptr != key.data() + key.size()) return false;
      if (kf->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
        // Parsed as int64 first, so "3000000000" for an int32 key parses but is rejected here.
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
      // Only the exact lowercase words are accepted.
      if (key == "true" || key == "false") {
        er->SetBool(entry, kf, key == "true");
        return true;
      }
      return false;
    // Other key types are not handled here and are always rejected.
    default:
      return false;
  }
}

// Each type check breaks out to one shared mismatch report, so callers never report a number's
// mismatch again.
JsonReader::Got JsonReader::ReadNumber(const FieldDescriptor* f, Scalar* v,
                                       const FieldDescriptor* leaf) {
  std::string_view t;
  bool integer;
  if (!lex_.Number(&t, &integer)) return Got::kSyntax;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64:
    // An enumeration given as a number needs only int32 range, so undeclared numbers pass through
    // too.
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
      // A leading '-' is rejected outright, so "-0" is a mismatch for an unsigned field.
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
      // Too large is a mismatch; too small becomes zero with the number's sign, e.g. "-1e-400"
      // gives -0.0.
      if (res.ec == std::errc::result_out_of_range) {
        if (TooLarge(t)) break;
        x = t[0] == '-' ? -0.0 : 0.0;
      } else if (res.ec != std::errc()) {
        break;
      }
      // A value within double's range can still exceed float's, e.g. 1e39, which is then a
      // mismatch.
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

// Dispatches on the first character. kNull is returned for any field type; kMismatch means the
// value was consumed and reported; kSyntax means reading must stop.
JsonReader::Got JsonReader::ReadScalar(const FieldDescriptor* f, Scalar* v, int depth,
                                       const FieldDescriptor* leaf) {
  const char c = lex_.Peek();
  switch (c) {
    case 'n':
      return lex_.Literal("null") ? Got::kNull : Got::kSyntax;
    case 't':
    case 'f':
      if (!lex_.Literal(c == 't' ? "true" : "false")) return Got::kSyntax;
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_BOOL) {
        Mismatch(JsonKind::kBool, TypeName(f), leaf);
        return Got::kMismatch;
      }
      v->b = c == 't';
      return Got::kValue;
    case '"': {
      const auto t = f->cpp_type();
      // Only enumerations from proto2 files take names as text; a text value for any other
      // enumeration is a mismatch.
      const bool closed_enum =
          t == FieldDescriptor::CPPTYPE_ENUM &&
          f->enum_type()->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO2;
      if (t != FieldDescriptor::CPPTYPE_STRING && !closed_enum) {
        // The text is consumed without being kept.
        if (!lex_.String(nullptr)) return Got::kSyntax;
        Mismatch(JsonKind::kString, TypeName(f), leaf);
        return Got::kMismatch;
      }
      if (!lex_.String(&v->s)) return Got::kSyntax;
      if (closed_enum) {
        const EnumValueDescriptor* ev = f->enum_type()->FindValueByName(v->s);
        if (ev == nullptr) {
          Mismatch(JsonKind::kString, TypeName(f), leaf);
          return Got::kMismatch;
        }
        v->i = ev->number();
      } else if (f->type() == FieldDescriptor::TYPE_BYTES) {
        std::string raw;
        if (!DecodeBase64(v->s, &raw)) {
          Mismatch(JsonKind::kString, TypeName(f), leaf);
          return Got::kMismatch;
        }
        v->s = std::move(raw);
      }
      return Got::kValue;
    }
    case '{':
    case '[':
      Mismatch(common::json::Lexer::KindOf(c), TypeName(f), leaf);
      // An object or array is skipped whole; only a failure while skipping is a syntax error.
      return SkipValue(depth) ? Got::kMismatch : Got::kSyntax;
    default:
      if (common::json::Lexer::KindOf(c) != JsonKind::kNumber) {
        Syntax(Fault::kInvalidValueStart);
        return Got::kSyntax;
      }
      return ReadNumber(f, v, leaf);
  }
}

}  // namespace message::tessal3::internal
