#include "agent/config/config.h"
#include "common/file/file.h"
#include "quillon/log/stderr_logger.h"

namespace agent::config {

void LoadConfig(const std::string& cfg, bool flag) { LoadConfig(cfg, flag, nullptr); }

void LoadConfig(const std::string& cfg, bool flag, const Adjust& adjust) {
  using quillon::log::StdFatalln;
  if (cfg.empty()) StdFatalln("[ERROR][config][LoadConfig] use -c to specify configuration file");
  if (!common::file::IsExist(cfg))
    StdFatalln("[ERROR][config][LoadConfig] config file:", cfg,
               "is not existent. maybe you need `mv cfg.example.json cfg.json`");

  {
    auto& s = detail::store();
    std::unique_lock lock(s.mu);
    s.configFile = cfg;
  }

  auto text = common::file::ToString(cfg);
  if (!text.ok())
    StdFatalln("[ERROR][config][LoadConfig] read config file:", cfg, "fail:", text.error());

  auto parsed = ParseConfig(*text);
  if (!parsed.ok())
    StdFatalln("[ERROR][config][LoadConfig] parse config file:", cfg, "fail:", parsed.error());

  GlobalConfig next = std::move(parsed).value();
  Write([&](GlobalConfig& cur) {
    if (adjust) adjust(cur, next);
    cur = std::move(next);
  });
  if (flag)
    quillon::log::StdPrintln("[INFO][config][LoadConfig] read config file:", cfg, "success");
}

}  // namespace agent::config
