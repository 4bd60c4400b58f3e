// The upload client: the one-shot `-u` mode, which posts a JSON text to the
// local API of the agent running on this host (POST "/api/update" on
// 127.0.0.1:`http.listen_port`) and reports the outcome as one line.
//
// The text is posted as it is (the client does not look inside it) and never
// through a proxy, whatever the environment says. The request gives up after
// kConnectLimit without a connection and after kOverallLimit in all, so an
// agent that accepts and never answers cannot hold the client forever.
// Nothing is written to the log files.
//
// `PostUpdate` is reentrant; `Update` ends the process and is meant for the
// main thread of the `-u` mode only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace agent::funcs {

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kOverallLimit{60};

// Texts shorter than this are refused without a request.
inline constexpr size_t kMinUpdateBytes = 32;

struct UpdateOutcome {
  int status = 1;    // the exit status: 0 only for an answer with status 200
  std::string line;  // what goes to standard output, without its line end
};

// The whole exchange with the agent on 127.0.0.1:`port`.
UpdateOutcome PostUpdate(const std::string& data, int64_t port);

// PostUpdate with the configured `http.listen_port`; prints the line on
// standard output and ends the process with the outcome's status.
[[noreturn]] void Update(const std::string& data);

}  // namespace agent::funcs
