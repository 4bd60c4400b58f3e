// Result codes of the relayed uploads and the upload result map.
//
// The codes are what the local API and the bare-metal relay answer under the
// key "RetCode". An upload result maps keys to a number or a text; it is made
// afresh for every call and written as one JSON object with its keys in
// ascending order. A result belongs to one request: not for sharing between
// threads while it changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace agent::rpc {

inline constexpr int OK = 0;
inline constexpr int ErrorData = 110101;
inline constexpr int InvalidDataFormat = 110102;
inline constexpr int EmptyParames = 110103;
inline constexpr int EmptyPoint = 110104;
inline constexpr int GetZKFailed = 110105;
inline constexpr int FailToConnectTransfer = 110106;
inline constexpr int TokenEmpty = 110107;
inline constexpr int FailToTransfer = 110108;
inline constexpr int AllInvalidPoint = 110109;
inline constexpr int InvalidEndpoint = 110110;
inline constexpr int InvalidMetric = 110111;
inline constexpr int InvalidTimeStamp = 110112;
inline constexpr int InvalidTagsFormat = 110113;
inline constexpr int InvalidHeartbeat = 110114;

class UploadResult {
 public:
  using Value = std::variant<int64_t, std::string>;

  void Set(std::string key, int64_t v) { entries_[std::move(key)] = v; }
  void Set(std::string key, std::string v) { entries_[std::move(key)] = std::move(v); }
  void Set(std::string key, const char* v) { Set(std::move(key), std::string(v)); }

  bool Has(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  // The number or text under `key`; nothing when absent or of the other kind.
  std::optional<int64_t> Number(std::string_view key) const;
  std::optional<std::string> Text(std::string_view key) const;
  size_t size() const { return entries_.size(); }

  // {"Invalid":2,"Message":"...",...}: keys ascending, texts escaped as in the
  // protocol's JSON form.
  std::string ToJson() const;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

}  // namespace agent::rpc
