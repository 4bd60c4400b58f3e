// The Prometheus exposition of GET "/api/metrics" and the families it shows.
//
// `InitMetrics` registers, once and before start-up, the 35 gauge families
// that the agent exposes (the collectors', the plug-in gauges' and the two
// connection-creation families) with the process-wide registry, in a fixed
// order; a refused registration ends the process. The memory collector
// registers its four families itself on its first run; every other family
// that the collectors set is never registered and so never exposed.
//
// A scrape gathers the registry's families and the agent's own process
// families (process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes,
// process_start_time_seconds, process_threads, read from /proc/self at each
// scrape), leaves out families without any series, sorts them by name and
// answers the text exposition format, gzip-compressed when the request
// accepts gzip. The registry has no other format: every scraper gets text.
// The route itself is instrumented (http_requests_total by method and code,
// and the summaries http_request_duration_microseconds,
// http_request_size_bytes and http_response_size_bytes, all with the
// constant label handler="prometheus"); those families are registered when
// the route table is first built, and a scrape shows the scrapes before it.
//
// Thread-safety: scrapes may run concurrently with each other and with the
// tasks that set the gauges; the registry makes each read and write safe.
#pragma once

#include <string>
#include <vector>

#include "agent/http/message.h"
#include "common/base/error.h"

namespace agent::http {

inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// Registers the 35 exposed gauge families; the first refusal.
common::Error RegisterExposedGauges();
// RegisterExposedGauges, ending the process with status 1 on a refusal.
void InitMetrics();

// The exposition text of the process-wide registry and the process
// families (uncompressed).
std::string ExpositionText();

// GET "/api/metrics", without the route's instrumentation.
void ApiMetrics(const Request& req, Response& res);

// GET "/api/stats" and GET "/api/metrics" (the latter instrumented); the
// instrumentation families are registered on the first call.
std::vector<Route> StatsRoutes();

}  // namespace agent::http
