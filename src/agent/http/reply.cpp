/*
 * Fills a response with a status and a body of JSON or plain text. Every JSON form is serialized
 * here and then passed to ReplyEncodedJSON, which sets the status and the JSON content type.
 */
#include "agent/http/reply.h"

namespace agent::http {

namespace {

template <class J>
std::string encode(const J& value) {
  // Writes compact output, keeps non-ASCII characters as UTF-8, and replaces invalid bytes instead
  // of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void ReplyJSON(Response& res, const nlohmann::json& value, int status) {
  ReplyEncodedJSON(res, encode(value), status);
}

void ReplyJSON(Response& res, const nlohmann::ordered_json& value, int status) {
  ReplyEncodedJSON(res, encode(value), status);
}

void ReplyJSONText(Response& res, const std::string& text, int status) {
  ReplyEncodedJSON(res, encode(nlohmann::json(text)), status);
}

void ReplyEncodedJSON(Response& res, std::string json, int status) {
  res.status = status;
  res.set_content(std::move(json), kJSONType);
}

void ReplyText(Response& res, std::string text, int status) {
  res.status = status;
  res.set_content(std::move(text), kTextType);
}

}  // namespace agent::http
