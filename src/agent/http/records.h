// JSON forms of the records that the query routes answer: the configuration
// record with the keys of the configuration file (the access token left
// out), and the sample stores of the CPU and block-device samplers. Pure
// functions of their arguments; any thread may call them.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/config/config.h"
#include "agent/funcs/cpu_stat.h"
#include "agent/funcs/disk_stats.h"

namespace agent::http {

// Top-level keys in the file's order: "ip", "zk", "plugin", "heartbeat",
// "transfer", "interval", "log", "limit", "collector", "http", "package",
// "resend"; inside each section the file's keys.
nlohmann::ordered_json ConfigJSON(const config::GlobalConfig& c);

// Device name -> [newest, previous], a missing sample as null.
nlohmann::ordered_json DiskStatsJSON(const funcs::DiskStatsMap& stores);
// [newest, previous], a missing sample as null.
nlohmann::ordered_json ProcStatsJSON(const funcs::ProcStatPair& samples);

// A time as RFC 3339 with nanoseconds in local time (trailing zeros of the
// fraction dropped), e.g. "2026-12-16T14:05:33.1234+01:00".
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace agent::http
