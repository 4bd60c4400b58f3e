#include "agent/funcs/self_metrics.h"
#include "agent/toolkits/sys/http_get.h"

namespace agent::funcs {

namespace {

// The probe wants an answer, not the body: a small cap keeps a large page
// from being read whole at every probe.
constexpr size_t kProbeBody = 64 << 10;

}  // namespace

bool CheckAddr(const std::string& wholePath) {
  sys::HttpGetOptions opt;
  opt.Timeout = std::chrono::seconds(5);
  opt.MaxBody = kProbeBody;
  auto rsp = sys::HttpGet(wholePath, opt);
  if (rsp.ok()) return true;
  // A body beyond the cap still came with a response.
  return rsp.error().message().rfind("response body exceeds ", 0) == 0;
}

}  // namespace agent::funcs
