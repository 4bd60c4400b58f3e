#include "agent/cache/batcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/cache/buffer_file.h"
#include "agent/cache/counters.h"
#include "agent/cache/pipeline.h"
#include "agent/cache/replay.h"
#include "agent/cache/window.h"
#include "cache_fixture.h"
#include "testing/log_capture.h"

namespace agent::cache {
namespace {

using namespace fixture;
namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kPrimaryFailed =
    "[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry  ";
const std::string kGrayFailed = "[grpc][sendData] sender to transfer gray failed, retry  ";

class BatcherTest : public CacheTest {
 protected:
  void setResend(bool enabled) {
    config::Write([&](config::GlobalConfig& c) { c.Resender.Enabled = enabled; });
  }
  void setGray(const std::string& gray) {
    config::Write([&](config::GlobalConfig& c) { c.Transfer.Gray = gray; });
  }
  // One batch of one new value, sent at second `at`.
  void sendAt(int64_t at) {
    clock_.SetUnix(at);
    rd_.appendData(Value(next_++));
    rd_.sendData();
  }
  // Every value stored in a buffer directory, file by file in name order.
  std::vector<int64_t> stored(const std::string& dir) {
    std::vector<int64_t> out;
    for (const auto& name : Entries(dir)) {
      for (int64_t s : Stamps(ParseLines(dir + "/" + name))) out.push_back(s);
    }
    return out;
  }

  // The regular files of a directory (never opening anything else), by
  // name, with the values they hold.
  std::vector<std::pair<std::string, std::vector<int64_t>>> regularFiles(const std::string& dir) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (const auto& name : Entries(dir)) {
      if (EntryKind(dir + "/" + name) == "file") {
        out.emplace_back(name, Stamps(ParseLines(dir + "/" + name)));
      }
    }
    return out;
  }

  ReceiveData& rd_ = pipeline_.batcher();
  int64_t next_ = 1;
};

TEST_F(BatcherTest, ThreeAttemptsThenTheBufferWhenResendIsEnabled) {
  LogCapture logs;
  sender_.answer = [](const SentBatch&) { return common::Error("rpc error: code = Unavailable"); };
  int64_t retries = TransferRetryNum.load();
  for (int i = 1; i <= 3; ++i) rd_.appendData(Value(i));
  rd_.sendData();

  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(calls[i].gray);
    EXPECT_EQ(calls[i].retry, i);
    EXPECT_EQ(Stamps(calls[i].values), (std::vector<int64_t>{1, 2, 3}));
  }
  EXPECT_EQ(randArgs_, (std::vector<int64_t>{5, 30}));  // pauses of 0-4 s and 0-29 s
  EXPECT_EQ(TransferRetryNum.load() - retries, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.CountContaining(kPrimaryFailed + std::to_string(i) + "\n"), 1u);
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{std::to_string(kNow)});
  EXPECT_EQ(stored(dir_), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(rd_.BatchLen(), 0u);
  EXPECT_EQ(windows().FailedCount.load(), 3);
  EXPECT_EQ(windows().ReqCount.load(), 1);
}

TEST_F(BatcherTest, FailedBatchIsDroppedWhenResendIsDisabled) {
  setResend(false);
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  sendAt(kNow);
  EXPECT_EQ(sender_.Count(), 3u);
  EXPECT_TRUE(Entries(dir_).empty());
  EXPECT_EQ(rd_.BatchLen(), 0u);
}

TEST_F(BatcherTest, SecondAttemptSucceeds) {
  sender_.answer = [](const SentBatch& b) {
    return b.retry == 0 ? common::Error("down") : common::Error();
  };
  sendAt(kNow);
  EXPECT_EQ(sender_.Count(), 2u);
  EXPECT_EQ(windows().SuccessCount.load(), 1);
  EXPECT_EQ(windows().FailedCount.load(), 1);
  EXPECT_TRUE(Entries(dir_).empty());
}

TEST_F(BatcherTest, WindowStepsUpAndClosesAfterASuccess) {
  setResend(false);
  bool fail = true;
  bool slow = false;
  sender_.answer = [&](const SentBatch&) {
    if (slow) clock_.Advance(seconds(20));  // a send that outlasts its window
    return fail ? common::Error("down") : common::Error();
  };
  // Nine failing sends and a tenth that begins at T and lasts a minute.
  for (int i = 0; i < 9; ++i) sendAt(kNow + i);
  EXPECT_EQ(windows().SleepTime.load(), 0);
  slow = true;
  const int64_t t = kNow + 100;
  sendAt(t);
  slow = false;
  EXPECT_EQ(windows().StartSleepTime.load(), t);  // from the second the tenth send began
  EXPECT_EQ(windows().SleepTime.load(), 30);
  EXPECT_EQ(windows().ReqCount.load(), 0);

  // Held back inside the window: no attempt, stored although resend is off.
  size_t calls = sender_.Count();
  sendAt(t + 29);
  EXPECT_EQ(sender_.Count(), calls);
  EXPECT_EQ(stored(dir_), std::vector<int64_t>{11});

  // Exactly 30 s after its start the window holds nothing back, and the
  // period that ends there is not evaluated (it needs more than 30 s).
  for (int i = 0; i < 8; ++i) sendAt(t + 30);
  sendAt(t + 30);
  EXPECT_EQ(sender_.Count(), calls + 27);
  EXPECT_EQ(windows().StartSleepTime.load(), t);
  EXPECT_EQ(windows().SleepTime.load(), 30);

  // Each later failing period after the window ran out steps it up.
  int64_t start = t;
  int64_t length = 30;
  for (int64_t want : {60, 120, 300, 300}) {
    int64_t at = start + length + 1;
    for (int i = 0; i < 10; ++i) sendAt(at);
    EXPECT_EQ(windows().StartSleepTime.load(), at);
    EXPECT_EQ(windows().SleepTime.load(), want);
    start = at;
    length = want;
  }

  // One delivered batch in a failing period closes the window...
  int64_t at = start + length + 1;
  for (int i = 0; i < 9; ++i) sendAt(at);
  fail = false;
  sendAt(at);
  EXPECT_EQ(windows().StartSleepTime.load(), 0);
  EXPECT_EQ(windows().SleepTime.load(), 0);
  // ...and the next opening lasts 30 s again.
  fail = true;
  for (int i = 0; i < 10; ++i) sendAt(at + 1);
  EXPECT_EQ(windows().StartSleepTime.load(), at + 1);
  EXPECT_EQ(windows().SleepTime.load(), 30);
}

TEST_F(BatcherTest, PeriodHeldBackWholeLeavesTheWindowAlone) {
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  for (int i = 0; i < 10; ++i) sendAt(kNow);
  ASSERT_EQ(windows().SleepTime.load(), 30);
  size_t calls = sender_.Count();
  for (int i = 0; i < 10; ++i) sendAt(kNow + 10);  // all held back
  EXPECT_EQ(sender_.Count(), calls);
  EXPECT_EQ(windows().StartSleepTime.load(), kNow);
  EXPECT_EQ(windows().SleepTime.load(), 30);
  EXPECT_EQ(windows().ReqCount.load(), 0);  // the period was counted and reset all the same
  // After it ran out, the next failing period steps up from 30.
  for (int i = 0; i < 10; ++i) sendAt(kNow + 31);
  EXPECT_EQ(windows().SleepTime.load(), 60);
}

TEST_F(BatcherTest, GraySideHasItsOwnAttemptsWindowAndDirectory) {
  LogCapture logs;
  setGray("/transfer/gray");
  setResend(false);
  sender_.answer = [](const SentBatch& b) {
    return b.gray ? common::Error("gray down") : common::Error();
  };
  int64_t grayRetries = TransferGrayRetryNum.load();
  sendAt(kNow);
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 4u);  // the primary first, then three gray attempts
  EXPECT_FALSE(calls[0].gray);
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(calls[i].gray);
    EXPECT_EQ(Stamps(calls[i].values), std::vector<int64_t>{1});
  }
  EXPECT_EQ(TransferGrayRetryNum.load() - grayRetries, 2);
  EXPECT_EQ(logs.CountContaining(kGrayFailed + "2\n"), 1u);
  EXPECT_TRUE(Entries(grayDir_).empty());  // resend is off

  for (int i = 0; i < 9; ++i) sendAt(kNow + 1);
  EXPECT_EQ(windows().StartSleepTimeGray.load(), kNow + 1);
  EXPECT_EQ(windows().SleepTimeGray.load(), 30);
  EXPECT_EQ(windows().SleepTime.load(), 0);  // the primary side delivered every batch

  // Inside the gray window: the primary still sends, the gray copy is stored.
  calls = sender_.Calls();
  ::testing::internal::CaptureStdout();
  sendAt(kNow + 5);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "===>[gray] reqNum: 1, success: 0, failed: 0, StartSleepTime: " +
                     std::to_string(kNow + 1) + ", sleep time: 30\n");
  auto after = sender_.Calls();
  ASSERT_EQ(after.size(), calls.size() + 1);
  EXPECT_FALSE(after.back().gray);
  EXPECT_EQ(stored(grayDir_), std::vector<int64_t>{11});
}

TEST_F(BatcherTest, PipelinesShareNoWindowStampOrDirectory) {
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  for (int i = 0; i < 10; ++i) sendAt(kNow);  // opens this pipeline's window
  ASSERT_EQ(windows().SleepTime.load(), 30);
  ASSERT_EQ(buffers().stamp.load(), kNow);

  RecordingSender other;
  other.answer = [](const SentBatch&) { return common::Error("down"); };
  PipelineOptions o;
  o.sender = &other;
  o.dataDir = root_ + "/other";
  Pipeline second(o);
  EXPECT_EQ(second.windows().SleepTime.load(), 0);
  EXPECT_EQ(second.buffers().stamp.load(), 0);
  clock_.SetUnix(kNow + 1);
  second.batcher().appendData(Value(99));
  second.batcher().sendData();
  // Not held back by the first pipeline's window, and stored in its own
  // directory under a name of its own stamp.
  EXPECT_EQ(other.Count(), 3u);
  EXPECT_EQ(sender_.Count(), 30u);
  EXPECT_EQ(Entries(root_ + "/other"), std::vector<std::string>{std::to_string(kNow + 1)});
  EXPECT_EQ(stored(root_ + "/other"), std::vector<int64_t>{99});
  EXPECT_EQ(stored(dir_), Stamps(Values(1, 10)));
  EXPECT_EQ(second.buffers().stamp.load(), kNow + 1);
  EXPECT_EQ(buffers().stamp.load(), kNow);
  // The process's pipeline was not touched by either.
  EXPECT_EQ(ProcessWindows().ReqCount.load(), 0);
  EXPECT_EQ(ProcessWindows().SleepTime.load(), 0);
}

TEST_F(BatcherTest, BothDirectoriesShareTheRecentStamp) {
  setGray("/transfer/gray");
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  sendAt(kNow);
  // The gray copy went to a file of the same name, made by the append.
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{std::to_string(kNow)});
  EXPECT_EQ(Entries(grayDir_), std::vector<std::string>{std::to_string(kNow)});
  // Later stores within splittime keep appending there, in either directory.
  sendAt(kNow + 300);
  EXPECT_EQ(stored(dir_), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(stored(grayDir_), (std::vector<int64_t>{1, 2}));
  // Past splittime a new file is made.
  sendAt(kNow + 301);
  EXPECT_EQ(Entries(dir_),
            (std::vector<std::string>{std::to_string(kNow), std::to_string(kNow + 301)}));
}

TEST_F(BatcherTest, StoreWithoutAnyNameDropsTheBatchWithAnError) {
  LogCapture logs;
  std::ofstream(root_ + "/plain") << "x";
  config::Write([&](config::GlobalConfig& c) { c.Resender.Datadir = root_ + "/plain/resend"; });
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  sendAt(kNow);
  EXPECT_EQ(logs.CountContaining("[cache][startToStore] no buffer file in " + root_ +
                                 "/plain/resend, 1 values dropped"),
            1u);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/plain/resend/0"));
  EXPECT_EQ(rd_.BatchLen(), 0u);
}

TEST_F(BatcherTest, AnEmptyBufferDirectoryIsNeverWrittenAndSaysSo) {
  LogCapture logs;
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  sendAt(kNow);  // the recent stamp would name "/<kNow>"
  config::Write([&](config::GlobalConfig& c) { c.Resender.Datadir = ""; });
  sendAt(kNow + 1);
  EXPECT_EQ(logs.CountContaining("[cache][startToStore] empty buffer directory, 1 values dropped"),
            1u);
  EXPECT_FALSE(std::filesystem::exists("/" + std::to_string(kNow)));
  EXPECT_EQ(stored(dir_), std::vector<int64_t>{1});

  // No replay runs on it either; start-up names the key.
  pipeline_.StartReplay("", ReplaySide::kGray);
  pipeline_.StartReplay("", ReplaySide::kTransfer);
  EXPECT_EQ(logs.CountContaining("[cache][FillPointTimmer] resend.datadirgray is empty"), 1u);
  EXPECT_EQ(logs.CountContaining("[cache][FillPointTimmer] resend.datadir is empty"), 1u);
}

TEST_F(BatcherTest, ABatchThatMeetsNoBufferFileGoesToTheNextFreeNameAndIsReplayed) {
  setGray("gray");
  int i = 0;
  for (const OddEntry& odd : OddEntries()) {
    SCOPED_TRACE(odd.kind);
    std::string base = root_ + "/odd" + std::to_string(i++);
    std::string dir = base + "/resend", grayDir = base + "/resendgray", outside = base + "/secret";
    fs::create_directories(dir);
    fs::create_directories(grayDir);
    WriteSecret(outside);
    config::Write([&](config::GlobalConfig& c) {
      c.Resender.Datadir = dir;
      c.Resender.Datadirgray = grayDir;
    });
    // In the way: the current second's name of one directory, and the name
    // the remembered stamp will give in the other.
    std::string primaryOdd = dir + "/" + std::to_string(kNow);
    std::string grayOdd = grayDir + "/" + std::to_string(kNow + 1);
    odd.make(primaryOdd, outside);
    odd.make(grayOdd, outside);
    buffers().stamp.store(0);
    LogCapture logs;
    sender_.answer = [](const SentBatch&) { return common::Error("down"); };

    // A first batch larger than a pipe's buffer, so that writing it into a
    // pipe nobody reads would never end.
    const std::vector<MetricValue> big = Values(next_, 800);
    next_ += 800;
    const int64_t last = next_;
    ASSERT_TRUE(ReturnsWithin([&] {
      clock_.SetUnix(kNow);
      for (const auto& v : big) rd_.appendData(v);
      rd_.sendData();
      sendAt(kNow + 1);
    }));
    // Each store went to the next free second; the stamp followed, and both
    // directories with it.
    std::vector<int64_t> both = Stamps(big);
    both.push_back(last);
    EXPECT_EQ(buffers().stamp.load(), kNow + 2);
    EXPECT_EQ(regularFiles(dir),
              (std::vector<std::pair<std::string, std::vector<int64_t>>>{
                  {std::to_string(kNow + 1), Stamps(big)}, {std::to_string(kNow + 2), {last}}}));
    EXPECT_EQ(regularFiles(grayDir), (std::vector<std::pair<std::string, std::vector<int64_t>>>{
                                         {std::to_string(kNow + 2), both}}));
    EXPECT_EQ(rd_.BatchLen(), 0u);

    // Replayed later; what was in the way stays in the way, unread.
    sender_.answer = nullptr;
    size_t before = sender_.Count();
    clock_.SetUnix(kNow + 2 + 301);
    ASSERT_TRUE(ReturnsWithin([&] {
      pipeline_.NewReplayer(dir, ReplaySide::kTransfer).Pass();
      pipeline_.NewReplayer(grayDir, ReplaySide::kGray).Pass();
    }));
    auto calls = sender_.Calls();
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_FALSE(calls[before].gray);
    EXPECT_EQ(Stamps(calls[before].values), std::vector<int64_t>{last});
    EXPECT_EQ(Stamps(calls[before + 1].values), Stamps(big));
    EXPECT_TRUE(calls[before + 2].gray);
    EXPECT_EQ(Stamps(calls[before + 2].values), both);
    EXPECT_TRUE(regularFiles(dir).empty());
    EXPECT_TRUE(regularFiles(grayDir).empty());

    EXPECT_EQ(EntryKind(primaryOdd), odd.kind);
    EXPECT_EQ(EntryKind(grayOdd), odd.kind);
    EXPECT_EQ(ReadFile(outside), kSecret);
    EXPECT_EQ(logs.CountContaining("Skip " + primaryOdd + ": " + odd.kind + ", not a buffer file"),
              1u);
    EXPECT_EQ(logs.CountContaining("Skip " + grayOdd + ": " + odd.kind + ", not a buffer file"),
              1u);
    EXPECT_EQ(logs.CountContaining("Skip "), 2u);
    EXPECT_EQ(logs.CountContaining("secret"), 0u);
    EXPECT_EQ(logs.CountContaining("dropped"), 0u);
  }
}

TEST_F(BatcherTest, StaleStampIsUsedWhenNoNewFileCanBeMade) {
  LogCapture logs;
  sender_.answer = [](const SentBatch&) { return common::Error("down"); };
  sendAt(kNow);  // makes the file kNow in dir_ and remembers the stamp
  // A directory that can be neither made nor listed: the stale stamp names
  // the file all the same.
  std::string loop = root_ + "/loop";
  std::filesystem::create_symlink(loop, loop);
  config::Write([&](config::GlobalConfig& c) { c.Resender.Datadir = loop; });
  sendAt(kNow + 1000);
  EXPECT_EQ(logs.CountContaining("[cache][storeThroughBuff] failed to open write file: open " +
                                 loop + "/" + std::to_string(kNow) + ": "),
            1u);
}

TEST_F(BatcherTest, ConsumerSendsFullBatchesAndDropsWhileTheQueueStaysFull) {
  LogCapture logs;
  config::Write([](config::GlobalConfig& c) { c.Package.Size = 2; });
  rd_.consumeOne(Value(1), 0, 10);
  EXPECT_EQ(sender_.Count(), 0u);
  rd_.consumeOne(Value(2), 5, 10);
  ASSERT_EQ(sender_.Count(), 1u);
  EXPECT_EQ(Stamps(sender_.Calls()[0].values), (std::vector<int64_t>{1, 2}));
  rd_.consumeOne(Value(3), 10, 10);  // the queue is still full: dropped
  EXPECT_EQ(rd_.BatchLen(), 0u);
  EXPECT_EQ(logs.CountContaining("[cache][StoreMetricValue] receiveQueue len exceed!\n"), 1u);
  // package.size 0 or 1: every value is a batch of its own.
  config::Write([](config::GlobalConfig& c) { c.Package.Size = 0; });
  rd_.consumeOne(Value(4), 0, 10);
  rd_.consumeOne(Value(5), 0, 10);
  EXPECT_EQ(sender_.Count(), 3u);
}

TEST_F(BatcherTest, ConsumerTaskDropsValuesTakenFromAQueueThatStaysFull) {
  config::Write([](config::GlobalConfig& c) { c.Package.Size = 1; });
  LogCapture logs;
  ReceiveData* rd = &leakedPipeline(2).batcher();
  std::mutex gate;
  gate.lock();
  sender_.answer = [&](const SentBatch& b) {
    if (b.values[0].timestamp() == 1) std::lock_guard<std::mutex> wait(gate);
    return common::Error();
  };
  ::testing::internal::CaptureStdout();
  rd->StoreMetricValue(2);
  rd->AddData(Value(1));
  sender_.WaitFor(1);  // the consumer is stuck in the send of value 1
  std::thread producer([rd] {
    for (int i = 2; i <= 6; ++i) rd->AddData(Value(i));
  });
  WaitUntil([&] { return rd->Queue().Waiting() == 1; });  // 2, 3 queued, 4 waiting
  gate.unlock();
  producer.join();
  WaitUntil([&] {
    auto calls = sender_.Calls();
    return !calls.empty() && calls.back().values[0].timestamp() == 6;
  });
  std::vector<int64_t> sent;
  for (const auto& c : sender_.Calls()) sent.push_back(c.values[0].timestamp());
  EXPECT_EQ(sent.front(), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), 2), 0);  // taken while 4 waited: dropped
  EXPECT_EQ(sent.size() + logs.CountContaining("receiveQueue len exceed!"), 6u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[cache][PackageDataTimer] start consumer data.\n");
}

TEST_F(BatcherTest, QueueOfCapacityZeroDropsEveryValue) {
  LogCapture logs;
  ReceiveData* rd = &leakedPipeline(0).batcher();
  ::testing::internal::CaptureStdout();
  rd->StoreMetricValue(0);
  for (int i = 1; i <= 3; ++i) rd->AddData(Value(i));
  WaitUntil([&] { return logs.CountContaining("receiveQueue len exceed!") == 3; });
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sender_.Count(), 0u);
}

TEST_F(BatcherTest, TimerSendsOnlyANonEmptyBatch) {
  // The timer task outlives the test, so its clock is never freed.
  auto* clock = new FakeClock(kNow, FakeClock::Mode::kWait);
  common::SetClockForTest(clock);
  Pipeline& pipeline = leakedPipeline(10);
  ReceiveData* rd = &pipeline.batcher();
  // A queue of the test's own: the clock it sleeps on is this test's.
  rd->PackageDataTimer(5, *new common::TimerQueue("timer"));
  clock->WaitForSleeps(1);
  EXPECT_EQ(clock->Sleeps()[0], seconds(5));
  clock->Advance(seconds(5));  // a tick on an empty batch
  clock->WaitForSleeps(2);
  EXPECT_EQ(sender_.Count(), 0u);
  EXPECT_EQ(pipeline.windows().ReqCount.load(), 0);

  rd->appendData(Value(1));
  rd->appendData(Value(2));
  clock->Advance(seconds(5));
  sender_.WaitFor(1);
  EXPECT_EQ(Stamps(sender_.Calls()[0].values), (std::vector<int64_t>{1, 2}));
  clock->WaitForSleeps(3);
  EXPECT_EQ(rd->BatchLen(), 0u);
  common::SetClockForTest(&clock_);
}

TEST_F(BatcherTest, TimerPeriodBelowOneIsSixtySeconds) {
  LogCapture logs;
  auto* clock = new FakeClock(kNow, FakeClock::Mode::kWait);
  common::SetClockForTest(clock);
  leakedPipeline(10).batcher().PackageDataTimer(0, *new common::TimerQueue("timer"));
  clock->WaitForSleeps(1);
  EXPECT_EQ(clock->Sleeps()[0], seconds(60));
  EXPECT_EQ(logs.CountContaining("[cache][PackageDataTimer] package.frequency 0 is below 1, "
                                 "using 60s"),
            1u);
  common::SetClockForTest(&clock_);
}

TEST(NewReceiveData, NegativeQueueLengthIsAnErrorAndGivesNoRoom) {
  agenttest::LogCapture logs;
  PipelineOptions options;
  options.queueLen = -5;
  Pipeline pipeline(options);
  logs.Stop();
  EXPECT_EQ(pipeline.queue().Cap(), 0u);
  bool logged = false;
  for (auto& [level, m] : logs.Entries())
    logged |= level == quillon::log::kError &&
              m.find("package.queuelen -5 is negative") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace agent::cache
