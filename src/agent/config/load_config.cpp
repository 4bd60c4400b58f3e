#include "agent/config/config.h"
#include "common/file/file.h"
#include "quillon/log/stderr_logger.h"

namespace agent::config {

void LoadConfig(const std::string& cfg, bool flag) {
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

  // A configuration is a few kilobytes; a device, a pipe or a huge file
  // given by mistake ("-c /dev/zero") must not be read without end.
  constexpr size_t kMaxConfigBytes = 16 << 20;
  auto text = common::file::ReadRegularFile(cfg, kMaxConfigBytes);
  if (!text.ok())
    StdFatalln("[ERROR][config][LoadConfig] read config file:", cfg, "fail:", text.error());

  auto parsed = ParseConfig(*text);
  if (!parsed.ok())
    StdFatalln("[ERROR][config][LoadConfig] parse config file:", cfg, "fail:", parsed.error());

  Replace(std::move(parsed).value());
  if (flag)
    quillon::log::StdPrintln("[INFO][config][LoadConfig] read config file:", cfg, "success");
}

}  // namespace agent::config
