// JSON form of metric values: encoding and decoding of single values (the
// buffer-file lines), of 1000-value upload batches and of 1000-value arrays
// (the ingest bodies), beside the binary wire form of the same messages as
// the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "message/tessal3/json.h"
#include "tessal3/tessal3.pb.h"

namespace {

using message::tessal3::AppendJson;
using message::tessal3::FromJson;
using tessal3::TransferRequest;

// The tags cycle over 64 cores, while the value and timestamp grow with i. For example, i = 7
// gives "core=7,mode=user", a value of 12.5 + 7 × 0.37 = 15.09 and a timestamp of 1700000007.
TransferRequest::MetricValue SampleValue(int i) {
  TransferRequest::MetricValue v;
  v.set_metric("sys.host.cpu.usage");
  v.set_endpoint("10.12.33.101");
  v.set_tags("core=" + std::to_string(i % 64) + ",mode=user");
  v.set_value(12.5 + i * 0.37);
  v.set_timestamp(1700000000 + i);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

// Every batch shares one session, ip and token and holds SampleValue(0) to SampleValue(n-1), so
// its values differ in tags, value and timestamp. The batch benchmarks pass n = 1000.
TransferRequest SampleBatch(int n) {
  TransferRequest req;
  req.set_sessionid("5b0f4bb6-3a55-4d6b-9a3c-2f1d4f1b7a90");
  req.set_ip("10.12.33.101");
  req.set_token("0123456789");
  for (int i = 0; i < n; ++i) *req.add_metricvalues() = SampleValue(i);
  return req;
}

// The counter is the total values handled, iterations × per_iteration, and kIsRate makes the
// library divide it by the run's time. For example, 2000 iterations of a 1000-value batch in 0.5 s
// read as 4 000 000 values/s.
void ValuesPerSecond(benchmark::State& state, int64_t per_iteration) {
  state.counters["values/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * per_iteration), benchmark::Counter::kIsRate);
}

void BM_EncodeValueJson(benchmark::State& state) {
  const auto v = SampleValue(7);
  std::string out;
  for (auto _ : state) {
    // Clearing instead of recreating lets each pass append into storage grown by earlier passes,
    // so the timing is mostly encoding rather than buffer growth.
    out.clear();
    benchmark::DoNotOptimize(AppendJson(v, &out));
  }
  ValuesPerSecond(state, 1);
}
BENCHMARK(BM_EncodeValueJson);

void BM_DecodeValueJson(benchmark::State& state) {
  // The text is encoded once before timing, so only decoding is measured, and every pass decodes
  // into the same v.
  std::string text;
  (void)AppendJson(SampleValue(7), &text);
  TransferRequest::MetricValue v;
  for (auto _ : state) benchmark::DoNotOptimize(FromJson(text, &v));
  ValuesPerSecond(state, 1);
}
BENCHMARK(BM_DecodeValueJson);

void BM_EncodeBatchJson(benchmark::State& state) {
  const auto req = SampleBatch(1000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(AppendJson(req, &out));
  }
  ValuesPerSecond(state, 1000);
  // Because the input never changes, the last pass's out has the size every pass produced, and
  // iterations × out.size() counts the bytes written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeBatchJson);

void BM_DecodeBatchJson(benchmark::State& state) {
  std::string text;
  (void)AppendJson(SampleBatch(1000), &text);
  TransferRequest req;
  for (auto _ : state) benchmark::DoNotOptimize(FromJson(text, &req));
  ValuesPerSecond(state, 1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeBatchJson);

// A POST "/api/update" body: a bare array of values, into the list that
// Update sends.
void BM_DecodeArrayJson(benchmark::State& state) {
  // Only the batch's metricvalues are encoded, as a bare array without session, ip or token.
  std::string text;
  (void)message::tessal3::AppendJsonArray(SampleBatch(1000).metricvalues(), &text);
  std::vector<TransferRequest::MetricValue> values;
  for (auto _ : state) benchmark::DoNotOptimize(message::tessal3::FromJsonArray(text, &values));
  ValuesPerSecond(state, 1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeArrayJson);

// Reference: the binary wire form of the same values.
void BM_EncodeValueWire(benchmark::State& state) {
  const auto v = SampleValue(7);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(v.AppendToString(&out));
  }
  ValuesPerSecond(state, 1);
}
BENCHMARK(BM_EncodeValueWire);

void BM_DecodeValueWire(benchmark::State& state) {
  // The bytes are serialized once, and each pass parses them into the same v.
  const std::string bytes = SampleValue(7).SerializeAsString();
  TransferRequest::MetricValue v;
  for (auto _ : state) benchmark::DoNotOptimize(v.ParseFromString(bytes));
  ValuesPerSecond(state, 1);
}
BENCHMARK(BM_DecodeValueWire);

void BM_EncodeBatchWire(benchmark::State& state) {
  const auto req = SampleBatch(1000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(req.AppendToString(&out));
  }
  ValuesPerSecond(state, 1000);
}
BENCHMARK(BM_EncodeBatchWire);

void BM_DecodeBatchWire(benchmark::State& state) {
  const std::string bytes = SampleBatch(1000).SerializeAsString();
  TransferRequest req;
  for (auto _ : state) benchmark::DoNotOptimize(req.ParseFromString(bytes));
  ValuesPerSecond(state, 1000);
}
BENCHMARK(BM_DecodeBatchWire);

// Prints, after the usual table, each JSON figure as a multiple of the wire
// figure of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // OO_Tabular prints user counters such as values/s as columns of the table.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Each run's adjusted CPU time is kept under its benchmark name, and a later run with the same
    // name replaces an earlier one.
    for (const Run& r : runs) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Only these four operations have both a Json and a Wire benchmark, so DecodeArray gets no
    // ratio line.
    for (const char* op : {"EncodeValue", "DecodeValue", "EncodeBatch", "DecodeBatch"}) {
      auto json = cpu_.find(std::string("BM_") + op + "Json");
      auto wire = cpu_.find(std::string("BM_") + op + "Wire");
      // A pair is skipped when either run is missing, for example when a filter excluded it, or
      // when the wire time is not positive and the division would fail. For example, 3000 ns
      // against 600 ns prints "5.0 times".
      if (json == cpu_.end() || wire == cpu_.end() || wire->second <= 0) continue;
      std::fprintf(stdout, "%s: JSON form takes %.1f times the wire form\n", op,
                   json->second / wire->second);
    }
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Passing this reporter makes the ratio lines appear once, in Finalize, after all runs are
  // reported.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
