// Shared pieces of the cache tests: a fake clock, a recording sender, a
// pipeline around it, a temporary directory, captured log lines and
// buffer-file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cache/pipeline.h"
#include "agent/cache/sender.h"
#include "agent/cache/window.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::cache::fixture {

using MetricValue = tessal3::TransferRequest::MetricValue;

// A clock under the test's control; by default a sleep moves the time on at
// once.
using FakeClock = agenttest::FakeClock;

// One call that reached a fake sender.
struct SentBatch {
  bool gray = false;
  int retry = 0;
  int64_t at = 0;  // Unix second of the call
  std::vector<MetricValue> values;
};

// A sender that records every send; each answers with `answer` (no error
// by default).
class RecordingSender : public Sender {
 public:
  common::Error Update(const std::vector<MetricValue>& v, int retry) override {
    return record(false, retry, v);
  }
  common::Error UpdateGray(const std::vector<MetricValue>& v) override {
    return record(true, 0, v);
  }

  // Decides the outcome of each call (called with the call already recorded).
  std::function<common::Error(const SentBatch&)> answer;

  std::vector<SentBatch> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }
  // Waits until at least n calls were made.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
  }

 private:
  common::Error record(bool gray, int retry, const std::vector<MetricValue>& v) {
    SentBatch b{gray, retry, common::UnixNow(), v};
    std::function<common::Error(const SentBatch&)> f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(b);
      f = answer;
      cv_.notify_all();
    }
    return f ? f(b) : common::Error();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SentBatch> calls_;
};

// Log lines at ERROR and WARN, as rendered.
class LogCapture : public agenttest::LogCapture {
 public:
  LogCapture() : agenttest::LogCapture(quillon::log::kWarn) {}
};

// Waits (without a time limit of its own; CTest bounds the run) until `pred`
// holds, for conditions that another task brings about.
template <class P>
void WaitUntil(P pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs `f` on a thread of its own and tells whether it returned within
// `deadline` (generous: it only tells a call that blocks for ever from one
// that does not). A call that does not return is left blocked; the test fails.
inline bool ReturnsWithin(std::function<void()> f,
                          std::chrono::seconds deadline = std::chrono::seconds(60)) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  std::thread([st, f = std::move(f)] {
    f();
    std::lock_guard<std::mutex> lock(st->mu);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(st->mu);
  return st->cv.wait_for(lock, deadline, [&] { return st->done; });
}

// Entries of a buffer directory that are no buffer files, each made at
// `path`; `outside` is a file outside the directory whose content must never
// be read through the entry.
struct OddEntry {
  const char* kind;
  std::function<void(const std::string& path, const std::string& outside)> make;
};

inline std::vector<OddEntry> OddEntries() {
  return {
      {"named pipe",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"symbolic link",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(::symlink(o.c_str(), p.c_str()), 0);
       }},
      {"directory",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
}

// What an entry is now, without following it: "" when it is gone.
inline std::string EntryKind(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISFIFO(st.st_mode)) return "named pipe";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// The content of a root-only file outside the buffer directories: a line
// that would decode as a value and one that would be logged if it were read.
inline constexpr const char* kSecret =
    "{\"Metric\":\"secret.metric\",\"Timestamp\":1}\nroot-only-secret-line\n";

inline void WriteSecret(const std::string& path) {
  std::ofstream(path) << kSecret;
  ::chmod(path.c_str(), 0600);
}

// A metric value that tells itself apart by its timestamp.
inline MetricValue Value(int64_t n, const std::string& metric = "cpu.idle") {
  MetricValue v;
  v.set_metric(metric);
  v.set_endpoint("10.0.0.1");
  v.set_value(static_cast<double>(n) + 0.5);
  v.set_timestamp(n);
  v.set_metrictype("gauge");
  v.set_frequency(60);
  return v;
}

inline std::vector<MetricValue> Values(int64_t from, int64_t count) {
  std::vector<MetricValue> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(Value(from + i));
  return out;
}

inline std::vector<int64_t> Stamps(const std::vector<MetricValue>& vs) {
  std::vector<int64_t> out;
  for (const auto& v : vs) out.push_back(v.timestamp());
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The values of the lines of a buffer file that decode.
inline std::vector<MetricValue> ParseLines(const std::string& path) {
  std::vector<MetricValue> out;
  for (const auto& line : SplitLines(ReadFile(path))) {
    MetricValue v;
    if (message::tessal3::FromJson(line, &v).ok()) out.push_back(v);
  }
  return out;
}

// Writes the JSON lines of the values to `path`.
inline void WriteBufferFile(const std::string& path, const std::vector<MetricValue>& vs) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (const auto& v : vs) out << *message::tessal3::ToJson(v) << "\n";
}

// A temporary directory, a fake clock at `kNow`, RandInt giving 0, the
// resend settings pointed at two buffer directories under the temporary one
// and a pipeline of the test's own around a recording sender (its buffer
// directories as configured, so that a test may move them).
class CacheTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000;

  void SetUp() override {
    root_ = tmp_.path();
    dir_ = root_ + "/resend";
    grayDir_ = root_ + "/resendgray";
    common::SetClockForTest(&clock_);
    common::SetRandIntForTest([this](int64_t n) {
      randArgs_.push_back(n);
      return int64_t{0};
    });
    config::Write([&](config::GlobalConfig& c) {
      c.Package.Size = 1000;
      c.Resender.Enabled = true;
      c.Resender.Splittime = 300;
      c.Resender.Retentiontime = 86400;
      c.Resender.Datadir = dir_;
      c.Resender.Datadirgray = grayDir_;
      c.Transfer.Gray = "";
    });
  }
  void TearDown() override {
    common::SetRandIntForTest(nullptr);
    common::SetClockForTest(nullptr);
  }

  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The options of a pipeline around the test's sender.
  PipelineOptions options(int64_t queueLen = 100) {
    PipelineOptions o;
    o.sender = &sender_;
    o.queueLen = queueLen;
    return o;
  }
  // A pipeline for tasks that outlive the test: never destroyed, and kept
  // reachable so that the leak check does not count it.
  Pipeline& leakedPipeline(int64_t queueLen) {
    static auto& kept = *new std::vector<std::unique_ptr<Pipeline>>();
    kept.push_back(std::make_unique<Pipeline>(options(queueLen)));
    return *kept.back();
  }

  Windows& windows() { return pipeline_.windows(); }
  BufferState& buffers() { return pipeline_.buffers(); }

  FakeClock clock_{kNow};
  std::vector<int64_t> randArgs_;
  std::string root_, dir_, grayDir_;
  agenttest::TempDir tmp_{"agent_cache"};
  RecordingSender sender_;
  Pipeline pipeline_{options()};
};

}  // namespace agent::cache::fixture
