#include <string>
#include <thread>
#include <tuple>

#include "agent/config/config.h"
#include "agent/http/http.h"
#include "agent/http/relay.h"
#include "common/base/thread.h"
#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"

namespace agent::http {

namespace {

// Serving ends only with an error; the agent cannot go on without its API.
[[noreturn]] void listenerEnded(const common::Error& err) {
  quillon::log::StdFatalln("[ERROR][http][StartHttp] ", err);
}

common::Error serve(Listener& srv, const std::string& host, int64_t port) {
  if (port < 0 || port > 65535)
    return common::Error("listen tcp " + host + ":" + std::to_string(port) + ": address " +
                         std::to_string(port) + ": invalid port");
  return srv.ListenAndServe(host, static_cast<int>(port));
}

}  // namespace

void StartHttp() {
  auto [enabled, ip, port] = config::Read([](const config::GlobalConfig& c) {
    return std::tuple{c.Http.Enabled, c.Ip, c.Http.ListenPort};
  });
  // Read once: a later reload does not start (or stop) the listeners.
  if (!enabled) return;

  const std::string agentAddr = ip + ":" + std::to_string(port);
  const std::string loopback = "127.0.0.1:" + std::to_string(port);

  // Both listeners carry the same route table. They live for the process.
  Listener& agentSrv = *new Listener;
  Listener& loopSrv = *new Listener;
  std::vector<Route> routes = ApiRoutes();
  Mount(agentSrv, routes);
  Mount(loopSrv, routes);

  quillon::log::StdPrintln("[INFO][http][StartHttp] http listening", agentAddr, loopback);

  common::StartThread("http-listen", [&agentSrv, ip = ip, port = port] {
    listenerEnded(serve(agentSrv, ip, port));
  });
  // The bare-metal relay's listener, in a task of its own: its failure is
  // logged and does not end the process.
  common::StartThread(
      "http-relay", [relayAddr = std::string(kBareMetalHost) + ":" + std::to_string(port)] {
        common::Error err = startHttp4BareMetal();
        if (!err.ok())
          quillon::log::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s",
                               relayAddr, err.message());
      });

  listenerEnded(serve(loopSrv, "127.0.0.1", port));
}

}  // namespace agent::http
