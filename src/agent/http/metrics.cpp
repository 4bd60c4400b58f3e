/*
 * Answers the metrics route. A scrape collects the process-wide registry's families, adds the
 * process figures read by ReadSelfStat, OpenFds and MaxFds, drops families without series, sorts
 * them by name and serializes them as text, then gzips the text when the request accepts gzip.
 * Streams are taken from and returned to a small pool guarded by a mutex. The instrumented wrapper
 * times ApiMetrics and records the request, its sizes and its status in families registered once,
 * which StatsRoutes forces before any scrape. InitMetrics must have registered the exposed gauges
 * before start-up; its gauge list and the pool are allocated once and never freed.
 */
#include "agent/http/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/define/gauges.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/http/self_proc.h"
#include "agent/http/stats_snapshot.h"
#include "common/base/exit.h"

namespace agent::http {

namespace {

namespace d = agent::define;

// The exposed families in their order of registration.
const std::vector<d::GaugeFamily*>& exposedGauges() {
  // Allocated with new and never deleted, so the list stays valid even while static objects are
  // being destroyed at exit.
  static const std::vector<d::GaugeFamily*>& all = *new std::vector<d::GaugeFamily*>{
      &d::ProCpuUsage,
      &d::ProCpuIowait,
      &d::ProCpuIrq,
      &d::ProCpuSoftIrq,
      &d::ProcCpuIdle,
      &d::ProcCpuUser,
      &d::ProcCpuNice,
      &d::ProcCpuSystem,
      &d::ProcCpuSteal,
      &d::ProcCpuGuest,
      &d::ProIoReadRequests,
      &d::ProIoWriteRequests,
      &d::ProIoUtil,
      &d::ProDfFree,
      &d::ProDfUsed,
      &d::ProDfFreePercent,
      &d::ProDfUsedPercent,
      &d::ProInodesFree,
      &d::ProInodesUsed,
      &d::ProInodesFreePercent,
      &d::ProInodesUsedPercent,
      &d::ProIoReadBytes,
      &d::ProIoWriteBytes,
      &d::ProNetInBytes,
      &d::ProNetOutBytes,
      &d::ProNetInPercent,
      &d::ProNetOutPercent,
      &d::ProLoadAvg1Min,
      &d::ProLoadAvg5Min,
      &d::ProLoadAvg15Min,
      &d::ProPluginCurrentLatency,
      &d::ProPluginMaxLatency,
      &d::ProPluginFailNum,
  };
  return all;
}

// Builds an unlabelled family with one series; a Counter type fills the counter slot, and every
// other type fills the gauge slot.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type,
                                double v) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The process families; a figure that cannot be read is left out.
std::vector<prometheus::MetricFamily> processFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  // Each source is read on its own: when ReadSelfStat fails its five families are left out, but
  // open and max descriptors can still appear.
  if (auto st = ReadSelfStat(); st.ok()) {
    out.push_back(single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         st->cpuSeconds));
    out.push_back(single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(st->virtualBytes)));
    out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, static_cast<double>(st->residentBytes)));
    out.push_back(single("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.",
                         MetricType::Gauge, static_cast<double>(st->startMillis / 1000)));
    out.push_back(single("process_threads", "Number of OS threads in the process.",
                         MetricType::Gauge, static_cast<double>(st->threads)));
  }
  if (auto n = OpenFds(); n.ok()) {
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(*n)));
  }
  if (auto n = MaxFds(); n.ok()) {
    out.push_back(single("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(*n)));
  }
  return out;
}

// True when the Accept-Encoding header lists gzip (or "*") without q=0.
bool acceptsGzip(const Request& req) {
  const std::string header = req.get_header_value("Accept-Encoding");
  std::string_view s = header;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto lower = [](std::string_view v) {
    std::string out(v);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  // Walks the comma-separated codings, and the first gzip or "*" not refused answers true. For
  // "deflate, gzip;q=0.5" the first item is skipped; "q=0.5" starts with '0' but holds '5', so it
  // counts as accepted.
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    size_t semi = item.find(';');
    std::string coding = lower(trim(item.substr(0, semi)));
    if (coding != "gzip" && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string param = lower(trim(item.substr(semi + 1)));
    // Only the text after the first ';' is examined; a parameter that is not q counts as
    // acceptance.
    if (param.rfind("q=", 0) != 0) return true;
    std::string_view q = std::string_view(param).substr(2);
    // q=0, q=0.0, q=0.00, q=0.000: refused.
    bool zero = !q.empty() && q.front() == '0' &&
                std::all_of(q.begin() + 1, q.end(), [](char c) { return c == '.' || c == '0'; });
    if (!zero) return true;
  }
  return false;
}

// One gzip stream, kept for reuse: setting a stream up costs far more than
// compressing a scrape (its quarter-megabyte of state is mapped afresh
// each time), so a few idle ones are kept and reset between scrapes.
class Deflater {
 public:
  Deflater() {
    // A window of 15+16 makes zlib write a gzip header and trailer instead of the zlib wrapper;
    // when init fails ok_ stays false and every Compress reports an error.
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) ==
          Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  common::Result<std::string> Compress(const std::string& text) {
    if (!ok_ || deflateReset(&zs_) != Z_OK) return common::Error("gzip: no deflate stream");
    // Sized from deflateBound plus slack, so that one Z_FINISH call can finish the stream; any
    // result short of Z_STREAM_END is returned as an error rather than retried.
    std::string out(deflateBound(&zs_, text.size()) + 32, '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs_.avail_in = static_cast<uInt>(text.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return common::Error("gzip: deflate failed");
    // total_out restarts at zero with deflateReset, so it is this scrape's compressed length.
    out.resize(zs_.total_out);
    return out;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

// Compression runs outside the lock, so concurrent scrapes each use their own stream. A stream is
// returned even after a failed Compress, because the next use resets it. With four already idle,
// the extra one is destroyed.
common::Result<std::string> gzipped(const std::string& text) {
  static std::mutex& mu = *new std::mutex;
  static auto& idle = *new std::vector<std::unique_ptr<Deflater>>;
  constexpr size_t kIdleDeflaters = 4;
  std::unique_ptr<Deflater> d;
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      d = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (!d) d = std::make_unique<Deflater>();
  auto out = d->Compress(text);
  std::lock_guard lock(mu);
  if (idle.size() < kIdleDeflaters) idle.push_back(std::move(d));
  return out;
}

// The route's own families, registered once.
struct Instrumentation {
  prometheus::Family<prometheus::Counter>* requests = nullptr;
  prometheus::Summary* duration = nullptr;
  prometheus::Summary* requestSize = nullptr;
  prometheus::Summary* responseSize = nullptr;
};

Instrumentation& instrumentation() {
  // Runs once. A registration that throws, for example a name already registered with another
  // type, ends the process with status 1.
  static Instrumentation& inst = *[] {
    auto* in = new Instrumentation;
    prometheus::Labels handler = {{"handler", "prometheus"}};
    // Each pair is a quantile and its allowed error, so the median is tracked within 0.05.
    const prometheus::Summary::Quantiles quantiles = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
    auto& reg = d::MetricsRegistry();
    try {
      in->requests = &prometheus::BuildCounter()
                          .Name("http_requests_total")
                          .Help("Total number of HTTP requests made.")
                          .Labels(handler)
                          .Register(reg);
      auto summary = [&](const char* name, const char* help) {
        auto& f = prometheus::BuildSummary().Name(name).Help(help).Labels(handler).Register(reg);
        // The summary family gets one series, labelled only by the constant handler label.
        return &f.Add({}, quantiles);
      };
      in->duration = summary("http_request_duration_microseconds",
                             "The HTTP request latencies in microseconds.");
      in->requestSize = summary("http_request_size_bytes", "The HTTP request sizes in bytes.");
      in->responseSize = summary("http_response_size_bytes", "The HTTP response sizes in bytes.");
    } catch (const std::exception& e) {
      std::cerr << "register the metrics route's families: " << e.what() << std::endl;
      common::Exit(1);
    }
    return in;
  }();
  return inst;
}

// What the request took on the wire, roughly: request line, headers, body.
double requestSize(const Request& req) {
  // A rough size: no separators or CRLFs are counted, and the path is used instead of the target,
  // so the query is left out. "GET", "/api/metrics" and "HTTP/1.1" with no headers or body give 3
  // + 12 + 8 = 23.
  size_t n = req.method.size() + req.path.size() + req.version.size();
  for (const auto& [k, v] : req.headers) n += k.size() + v.size();
  n += req.body.size();
  return static_cast<double>(n);
}

std::string lowerMethod(std::string m) {
  for (char& c : m) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return m;
}

void instrumentedMetrics(const Request& req, Response& res) {
  Instrumentation& in = instrumentation();
  auto begin = std::chrono::steady_clock::now();
  ApiMetrics(req, res);
  // The time covers building, serializing and any gzip of the reply, in microseconds.
  auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin);
  in.duration->Observe(took.count());
  in.requestSize->Observe(requestSize(req));
  in.responseSize->Observe(static_cast<double>(res.body.size()));
  // Labels such as method "get" and code "200" (ApiMetrics always sets 200) pick the counter's
  // series, which is created on its first use.
  in.requests->Add({{"method", lowerMethod(req.method)}, {"code", std::to_string(res.status)}})
      .Increment();
}

}  // namespace

common::Error RegisterExposedGauges() {
  for (d::GaugeFamily* g : exposedGauges()) {
    // Registration stops at the first refusal, and the connection-creation gauges come last, only
    // after every exposed family succeeded.
    if (auto err = d::RegisterGauge(*g); !err.ok()) return err;
  }
  return rpc::RegisterConnGauges();
}

void InitMetrics() {
  if (auto err = RegisterExposedGauges(); !err.ok()) {
    std::cerr << err.message() << std::endl;
    common::Exit(1);
  }
}

std::string ExpositionText() {
  std::vector<prometheus::MetricFamily> families = d::MetricsRegistry().Collect();
  for (auto& f : processFamilies()) families.push_back(std::move(f));
  // A labelled family that no one has set yet has no series to show.
  std::erase_if(families, [](const prometheus::MetricFamily& f) { return f.metric.empty(); });
  // Families that share a name keep their collection order, because the sort is stable; the
  // process families follow the registry's own.
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return prometheus::TextSerializer().Serialize(families);
}

void ApiMetrics(const Request& req, Response& res) {
  std::string text = ExpositionText();
  res.status = 200;
  if (acceptsGzip(req)) {
    if (auto z = gzipped(text); z.ok()) {
      // Content-Encoding is set only after compression succeeded; on failure the reply stays plain
      // text without that header.
      res.set_header("Content-Encoding", "gzip");
      text = std::move(*z);
    }
    // When compression fails the plain text still answers the scrape.
  }
  // The server compresses a reply body of a text type on its own (brotli
  // first) whenever the request accepts it; this one goes out as it is, so
  // the encoding stays ours: gzip only, and never twice.
  res.set_content_as_is(std::move(text), kExpositionType);
}

std::vector<Route> StatsRoutes() {
  // Registering here, before the routes serve anything, means a failure ends the process at
  // start-up rather than during a scrape, and the first scrape already lists these families.
  instrumentation();
  return {{"GET", "/api/stats", ApiStats}, {"GET", "/api/metrics", instrumentedMetrics}};
}

}  // namespace agent::http
