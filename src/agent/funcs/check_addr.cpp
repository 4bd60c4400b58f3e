#include <mutex>

#include "agent/funcs/self_metrics.h"
#include "agent/toolkits/sys/dl/curl_lib.h"
#include "agent/toolkits/sys/http_client/http_get.h"
#include "quillon/log/log.h"

namespace agent::funcs {

namespace {

// The probe wants an answer, not the body: a small cap keeps a large page
// from being read whole at every probe.
constexpr size_t kProbeBody = 64 << 10;

}  // namespace

bool CheckAddr(const std::string& wholePath) {
  if (sys::NeedsCurl(wholePath)) {
    // Without the library every probe of such an address is "down": say
    // why, once. (Plain http:// addresses never need it.)
    if (auto lib = sys::Curl(); !lib.ok()) {
      static std::once_flag said;
      std::call_once(said,
                     [&] { quillon::log::ERROR("[funcs][CheckAddr]", lib.error().message()); });
      return false;
    }
  }
  sys::HttpGetOptions opt;
  opt.Timeout = std::chrono::seconds(5);
  opt.MaxBody = kProbeBody;
  auto rsp = sys::HttpGet(wholePath, opt);
  if (rsp.ok()) return true;
  // A body beyond the cap still came with a response.
  return rsp.error().message().rfind("response body exceeds ", 0) == 0;
}

}  // namespace agent::funcs
