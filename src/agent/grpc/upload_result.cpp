/*
 * Reads and writes an UploadResult. Number and Text look a key up by string_view through the map's
 * transparent comparator, and return nothing when the key is absent or holds the other kind.
 * ToJson walks the ordered map, so keys come out ascending.
 */
#include "agent/grpc/upload_result.h"

#include "message/tessal3/json.h"

namespace agent::rpc {

std::optional<int64_t> UploadResult::Number(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  return std::nullopt;
}

std::optional<std::string> UploadResult::Text(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::string UploadResult::ToJson() const {
  std::string out = "{";
  for (const auto& [key, value] : entries_) {
    // The buffer holds only "{" until the first entry, so every entry but the first gets a leading
    // comma.
    if (out.size() > 1) out.push_back(',');
    message::tessal3::AppendJsonString(key, &out);
    out.push_back(':');
    // Numbers are written bare; texts are quoted and escaped.
    if (const auto* n = std::get_if<int64_t>(&value)) {
      out += std::to_string(*n);
    } else {
      message::tessal3::AppendJsonString(std::get<std::string>(value), &out);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace agent::rpc
