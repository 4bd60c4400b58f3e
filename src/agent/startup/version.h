// The agent's version: what `-v` prints, "/api/version" answers and the
// version report sends to the heartbeat service.
#pragma once

namespace agent::startup {

inline constexpr const char* kVersion = "2.3.10";

}  // namespace agent::startup
