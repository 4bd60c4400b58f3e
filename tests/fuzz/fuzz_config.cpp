// The configuration loader: any bytes as the content of the file.
//
// Beyond "no crash": a failure reads "syntax error at line L, column C: ..."
// or "type error at line L, column C: ..." (never a text of the file), and a
// text that the JSON reader refuses is refused by the loader with the same
// message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/config/config.h"
#include "agent/config/json_value.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = agent::config::ParseConfig(text);
  auto tree = agent::config::ParseJson(text);
  if (!tree.ok()) {
    fuzz::FuzzCheck(!cfg.ok(), "the loader took a text the JSON reader refuses");
    fuzz::FuzzCheck(cfg.error().message() == tree.error().message(),
                    "the loader's syntax error differs from the JSON reader's");
  }
  if (!cfg.ok()) {
    const common::Error err = cfg.error();
    std::string_view m = err.message();
    fuzz::FuzzCheck(m.starts_with("syntax error at line ") || m.starts_with("type error at line "),
                    "an error of the loader in an unknown form");
  }
  return 0;
}
