// A strict JSON reader for the configuration file.
//
// `ParseJson` turns a text into a tree that keeps what the loader needs and the
// usual JSON libraries drop: object members in document order with their
// duplicates, numbers as their literal text (so that 60.0 and 1e2 can be told
// apart from 60 and 100), and the byte offset of every value for messages.
//
// The reader takes RFC 8259 JSON and nothing more: one value, white space
// around it, strings of valid UTF-8 (a lone \u surrogate becomes U+FFFD),
// nesting up to kMaxJsonDepth. Its tokens come from common/json's lexer,
// which the JSON form of messages reads with too. Its error messages give
// the line, the column and the kind of fault, never text of the input, since
// the configuration holds the access token. Pure functions; any thread may
// call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/error.h"

namespace agent::config {

inline constexpr int kMaxJsonDepth = 512;

struct JsonMember;

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  size_t offset = 0;                // byte offset of the value's first character
  bool boolean = false;             // Bool
  std::string text;                 // Number: the literal as written; String: the decoded text
  std::vector<JsonValue> items;     // Array
  std::vector<JsonMember> members;  // Object, document order
};

// One member of an object. A struct of its own, not std::pair: a pair of an
// incomplete JsonValue inside JsonValue is refused by clang with libstdc++.
struct JsonMember {
  JsonMember(std::string k, JsonValue v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  JsonValue second;
};

// The value of a whole JSON text, or "syntax error at line L, column C: <kind>".
common::Result<JsonValue> ParseJson(std::string_view text);

// "line L, column C" (1-based, columns in bytes) of a byte offset in text.
std::string JsonPosition(std::string_view text, size_t offset);

}  // namespace agent::config
