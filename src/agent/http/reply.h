// The reply forms of every route of the local API and the relay.
//
//   - JSON: "application/json; charset=utf-8", compact; objects from maps
//     (nlohmann::json) have their keys in ascending byte order, objects from
//     records (nlohmann::ordered_json) their fields in record order; a bare
//     text becomes a JSON string. Invalid UTF-8 is replaced by U+FFFD rather
//     than failing the reply.
//   - Plain text: "text/plain; charset=utf-8", written verbatim.
// Each call fills the reply of one request; nothing is shared between
// requests, so any handler thread may call them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "agent/http/message.h"

namespace agent::http {

inline constexpr const char* kJSONType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

void ReplyJSON(Response& res, const nlohmann::json& value, int status = 200);
void ReplyJSON(Response& res, const nlohmann::ordered_json& value, int status = 200);
// A bare text as a JSON string.
void ReplyJSONText(Response& res, const std::string& text, int status = 200);
// JSON text already encoded by its owner.
void ReplyEncodedJSON(Response& res, std::string json, int status = 200);
void ReplyText(Response& res, std::string text, int status = 200);

}  // namespace agent::http
