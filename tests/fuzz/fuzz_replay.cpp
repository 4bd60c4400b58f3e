// The replay reader over a buffer file of fuzzed lines.
//
// The input is written as a buffer file and replayed once with a recording
// sender (every send succeeds) and a clock whose sleeps return at once.
// Beyond "no crash": the values sent are, in order, those of the lines that
// decode on their own (a line ends at "\n", or at the end of the file, with
// one "\r" before the end dropped), in batches of at most 1000; every other
// line is counted as a failed decoding; the file is removed.
#include <google/protobuf/util/message_differencer.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/cache/counters.h"
#include "agent/cache/pipeline.h"
#include "agent/cache/replay.h"
#include "agent/cache/sender.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "fuzz_check.h"
#include "fuzz_log.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"
#include "testing/fake_clock.h"

namespace {

using agent::cache::MetricValue;

// Sleeps return at once; the time stands still.
using StillClock = agenttest::FakeClock;

std::vector<std::vector<MetricValue>>& Sent() {
  static auto& sent = *new std::vector<std::vector<MetricValue>>();
  return sent;
}

std::string& Dir() {
  static auto& dir = *new std::string();
  return dir;
}

// Keeps every batch, as delivered.
class KeepingSender : public agent::cache::Sender {
 public:
  common::Error Update(const std::vector<MetricValue>& v, int) override {
    Sent().push_back(v);
    return common::Error();
  }
  common::Error UpdateGray(const std::vector<MetricValue>& v) override {
    Sent().push_back(v);
    return common::Error();
  }
};

agent::cache::Pipeline& ThePipeline() {
  static auto& sender = *new KeepingSender;
  static auto& pipeline = *new agent::cache::Pipeline([] {
    agent::cache::PipelineOptions o;
    o.sender = &sender;
    return o;
  }());
  return pipeline;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The replay logs every line it cannot decode.
  Dir() = fuzz::StartLogger("fuzz_replay", "replay_");
  static StillClock clock{1800000000, StillClock::Mode::kReturn};
  common::SetClockForTest(&clock);
  common::SetRandIntForTest([](int64_t) { return int64_t{0}; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::EmptyLogDir();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = Dir() + "/1700000000";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fuzz::FuzzFail("cannot write the buffer file");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) fuzz::FuzzFail("short write");
  std::fclose(f);

  // What the replay must send: each line decoded on its own.
  std::vector<MetricValue> want;
  int64_t failures = 0;
  for (size_t start = 0; start < input.size();) {
    size_t nl = input.find('\n', start);
    size_t end = nl == std::string_view::npos ? input.size() : nl;
    std::string_view line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    MetricValue v;
    if (message::tessal3::FromJson(line, &v).ok()) {
      want.push_back(std::move(v));
    } else {
      ++failures;
    }
    start = end + 1;
  }

  Sent().clear();
  int64_t failedBefore = agent::cache::UnmarshalFailedNum.load();
  agent::cache::Replayer replayer =
      ThePipeline().NewReplayer(Dir(), agent::cache::ReplaySide::kTransfer);
  fuzz::FuzzCheck(replayer.ReadThroughBuff(path), "the replay did not finish the file");
  fuzz::FuzzCheck(::access(path.c_str(), F_OK) != 0, "the replayed file was not removed");
  fuzz::FuzzCheck(agent::cache::UnmarshalFailedNum.load() - failedBefore == failures,
                  "the count of lines that failed to decode is wrong");

  std::vector<MetricValue> got;
  for (const auto& batch : Sent()) {
    fuzz::FuzzCheck(batch.size() <= agent::cache::fillDataPackageSize, "a batch is too large");
    got.insert(got.end(), batch.begin(), batch.end());
  }
  fuzz::FuzzCheck(got.size() == want.size(), "the replay sent another number of values");
  for (size_t i = 0; i < got.size(); ++i) {
    fuzz::FuzzCheck(google::protobuf::util::MessageDifferencer::Equals(got[i], want[i]),
                    "the replay sent another value than its line holds");
  }
  // Nothing of this input may stay allocated: libFuzzer runs a leak check
  // after every input that ends with more allocations than it began with.
  Sent().clear();
  Sent().shrink_to_fit();
  return 0;
}
