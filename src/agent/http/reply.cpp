#include "agent/http/reply.h"

namespace agent::http {

namespace {

template <class J>
std::string encode(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void ReplyJSON(httplib::Response& res, const nlohmann::json& value, int status) {
  ReplyEncodedJSON(res, encode(value), status);
}

void ReplyJSON(httplib::Response& res, const nlohmann::ordered_json& value, int status) {
  ReplyEncodedJSON(res, encode(value), status);
}

void ReplyJSONText(httplib::Response& res, const std::string& text, int status) {
  ReplyEncodedJSON(res, encode(nlohmann::json(text)), status);
}

void ReplyEncodedJSON(httplib::Response& res, std::string json, int status) {
  res.status = status;
  res.set_content(std::move(json), kJSONType);
}

void ReplyText(httplib::Response& res, std::string text, int status) {
  res.status = status;
  res.set_content(std::move(text), kTextType);
}

void ReplyNotFound(httplib::Response& res) { ReplyText(res, "404 page not found", 404); }

}  // namespace agent::http
