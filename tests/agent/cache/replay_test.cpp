/*
 * Exercises the Replayer, which sends the buffer files of a directory, each named by a second,
 * through the sender and removes each file once it is delivered. A pass takes files older than the
 * split time newest first, drops those past the retention unsent, and skips unparsable names,
 * files marked as being written and entries that are not buffer files. It reads each file in
 * batches of a thousand and paces itself with random waits recorded in randArgs_. Failed batches
 * get three attempts and then a patient retry, which a newer file can end. Bad lines are counted
 * and logged only at their batch's turn.
 */
#include "agent/cache/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/cache/buffer_file.h"
#include "agent/cache/counters.h"
#include "agent/cache/file_state.h"
#include "cache_fixture.h"
#include "common/base/timer_queue.h"

namespace agent::cache {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

// Each test gets a transfer-side replayer on dir_, made in SetUp after the base fixture has been
// set up.
class ReplayTest : public CacheTest {
 protected:
  // A buffer file `age` seconds old holding the values.
  std::string file(int64_t age, const std::vector<MetricValue>& vs, const std::string& dir = "") {
    std::string d = dir.empty() ? dir_ : dir;
    fs::create_directories(d);
    std::string path = d + "/" + std::to_string(kNow - age);
    WriteBufferFile(path, vs);
    return path;
  }
  std::vector<size_t> sizes() {
    std::vector<size_t> out;
    for (const auto& c : sender_.Calls()) out.push_back(c.values.size());
    return out;
  }
  void SetUp() override {
    CacheTest::SetUp();
    replayer_.emplace(pipeline_.NewReplayer(dir_, ReplaySide::kTransfer));
  }
  std::optional<Replayer> replayer_;
};

TEST_F(ReplayTest, FileIsSentInBatchesOfAThousandInOrderThenRemoved) {
  std::string path = file(400, Values(1, 2500));
  replayer_->Pass();
  // 2500 values make two full batches of a thousand and a last one of 500, each sent once with
  // retry index zero.
  EXPECT_EQ(sizes(), (std::vector<size_t>{1000, 1000, 500}));
  std::vector<int64_t> sent;
  for (const auto& c : sender_.Calls()) {
    EXPECT_FALSE(c.gray);
    EXPECT_EQ(c.retry, 0);
    for (int64_t s : Stamps(c.values)) sent.push_back(s);
  }
  EXPECT_EQ(sent, Stamps(Values(1, 2500)));
  EXPECT_FALSE(fs::exists(path));
  // Paced: 0-32 s after each full batch, 0-32 s and 0-999 ms after the file.
  EXPECT_EQ(randArgs_, (std::vector<int64_t>{33, 33, 33, 1000}));
  // LatestFileName holds the name, as a number, of the last file the pass handled.
  EXPECT_EQ(replayer_->LatestFileName(), kNow - 400);
}

TEST_F(ReplayTest, TheTaskPassesAtTheOnceASecondCheckOnlyWhenTheDirectoryHoldsSomething) {
  // The once-a-second work of the test's own queue.
  common::TimerQueue timers("timer", /*thread=*/false);
  std::function<void()> check;
  const std::string dir = dir_ + "/later";
  // The task's pass may still be ending when the test is over.
  leakedPipeline(100).StartReplay(dir, ReplaySide::kTransfer,
                                  [&](std::function<void()> job) { check = job; });
  // Every run of the timer calls the job that StartReplay handed to the scheduler, which is the
  // once-a-second check.
  timers.Rearmed(clock_.Monotonic(), std::chrono::seconds(1), [&] { check(); });
  for (int i = 0; i < 3; ++i) timers.RunOnce();  // missing: no pass is woken
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) timers.RunOnce();  // empty: none either
  // Each of the six runs slept one second on clock_, and none of them woke a pass.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>(6, std::chrono::seconds(1))));
  EXPECT_EQ(sender_.Count(), 0u);
  const std::string path = file(400, Values(1, 3), dir);
  // Only once the directory holds a file does the check wake a pass, which runs on the task's
  // thread, so the test waits for the send and the removal.
  timers.RunOnce();  // the pass runs on the task's own thread
  sender_.WaitFor(1);
  WaitUntil([&] { return !fs::exists(path); });
  EXPECT_EQ(sizes(), (std::vector<size_t>{3}));
}

TEST_F(ReplayTest, NewestFileFirstAndOnlyFilesOlderThanSplitTime) {
  LogCapture logs;
  std::string oldest = file(1000, Values(1, 2));
  std::string older = file(500, Values(3, 2));
  std::string current = file(300, Values(5, 2));  // exactly splittime old: still current
  std::ofstream(dir_ + "/README") << "x";
  replayer_->Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The 500 s file goes before the 1000 s one and the 300 s file stays, so only files strictly
  // older than the split time are replayed.
  EXPECT_EQ(Stamps(calls[0].values), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(Stamps(calls[1].values), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(current));
  EXPECT_TRUE(fs::exists(dir_ + "/README"));
  // The name that does not parse is left in place and logged once.
  EXPECT_EQ(logs.CountContaining("[cache][getFileNameArr] Invalid file Name: README, err: "
                                 "strconv.ParseInt: parsing \"README\": invalid syntax"),
            1u);
}

TEST_F(ReplayTest, FileOlderThanRetentionIsRemovedUnsent) {
  std::string expired = file(86401, Values(1, 3));
  std::string kept = file(86400, Values(4, 1));
  // A file exactly 86400 s old is kept, while one a second older is removed without being sent,
  // and only the kept file's name is returned.
  EXPECT_EQ(getFileNameArr(buffers().registry, kNow, dir_), std::vector<int64_t>{kNow - 86400});
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(sender_.Count(), 0u);
  // A directory that does not exist gives an empty list.
  EXPECT_TRUE(getFileNameArr(buffers().registry, kNow, root_ + "/missing").empty());
}

TEST_F(ReplayTest, TheListingOnlyLooksAndSettlingItLogsAndRemoves) {
  std::string expired = file(86401, Values(1, 1));
  std::string young = file(10, Values(2, 1));
  std::string kept = file(400, Values(3, 1));
  std::ofstream(dir_ + "/README") << "x";
  LogCapture logs;
  // listBuffer only looks: the expired file stays, nothing is logged, and the 10 s file is left
  // out as too young.
  BufferListing listing = listBuffer(buffers().registry, kNow, dir_);
  EXPECT_TRUE(listing.listed);
  EXPECT_EQ(listing.replayable, std::vector<int64_t>{kNow - 400});
  EXPECT_TRUE(fs::exists(expired));
  EXPECT_EQ(logs.CountContaining("Invalid file Name: README"), 0u);

  // settleListing carries out the removals and logging that the listing put off, and still sends
  // nothing.
  settleListing(buffers().registry, dir_, listing);
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(logs.CountContaining("[cache][getFileNameArr] Invalid file Name: README"), 1u);
  EXPECT_EQ(sender_.Count(), 0u);
}

TEST_F(ReplayTest, FileBeingWrittenIsNeitherReplayedNorRemoved) {
  std::string path = file(400, Values(1, 1));
  std::string expired = file(90000, Values(2, 1));
  // Marking both names as being written keeps them out of the pass, even the one past retention
  // that would otherwise be removed.
  ModifyFileState(buffers().registry, std::to_string(kNow - 400), Lock);
  ModifyFileState(buffers().registry, std::to_string(kNow - 90000), Lock);
  replayer_->Pass();
  EXPECT_EQ(sender_.Count(), 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(expired));
  ModifyFileState(buffers().registry, std::to_string(kNow - 400), UnLock);
  ModifyFileState(buffers().registry, std::to_string(kNow - 90000), UnLock);
  replayer_->Pass();
  // After UnLock there is one send, for the 400 s file, while the expired file is removed without
  // a send.
  EXPECT_EQ(sender_.Count(), 1u);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(expired));
}

TEST_F(ReplayTest, BadLinesAreCountedLoggedAndSkipped) {
  LogCapture logs;
  fs::create_directories(dir_);
  std::string path = dir_ + "/" + std::to_string(kNow - 400);
  // Five lines: a good one, text that is not JSON, an empty object ended by CR LF, a fractional
  // timestamp, and a last line with no line end whose keys differ in case or are unknown.
  std::ofstream(path) << *message::tessal3::ToJson(Value(1)) << "\n"
                      << "not json\n"
                      << "{}\r\n"
                      << "{\"Timestamp\":1.5}\n"
                      << "{\"metric\":\"mem.used\",\"TIMESTAMP\":7,\"Other\":1}";
  int64_t failed = UnmarshalFailedNum.load();
  replayer_->Pass();
  // Only "not json" and the fractional timestamp fail; the other three decode.
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 2);
  EXPECT_EQ(
      logs.CountContaining("[receiver][ReadThroughBuff] unmarshal failed, content: not json, err="),
      1u);
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].values.size(), 3u);
  EXPECT_EQ(calls[0].values[0].timestamp(), 1);
  // The CR before the line end does not stop {} from decoding.
  EXPECT_EQ(calls[0].values[1].ByteSizeLong(), 0u);    // {} is an all-empty value
  EXPECT_EQ(calls[0].values[2].metric(), "mem.used");  // the last line has no line end
  // TIMESTAMP still sets the timestamp and Other is ignored, so a key matches whatever its case.
  EXPECT_EQ(calls[0].values[2].timestamp(), 7);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, GrayTaskSendsAnEmptyGrayBatchForAFileOfBadLines) {
  fs::create_directories(grayDir_);
  std::string path = grayDir_ + "/" + std::to_string(kNow - 400);
  // No line yields a value, yet the file still produces one gray call with no values before it is
  // removed.
  std::ofstream(path) << "x\n\n";
  Replayer gray = pipeline_.NewReplayer(grayDir_, ReplaySide::kGray);
  gray.Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].gray);
  EXPECT_TRUE(calls[0].values.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, TheTaskDecidesTheServiceWhateverThePathSays) {
  std::string grayNamed = root_ + "/grayish";
  std::string plain = root_ + "/plain";
  file(400, Values(1, 1), grayNamed);
  file(400, Values(2, 1), plain);
  pipeline_.NewReplayer(grayNamed, ReplaySide::kTransfer).Pass();
  pipeline_.NewReplayer(plain, ReplaySide::kGray).Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The side given to NewReplayer, not the directory name, decides gray or not.
  EXPECT_FALSE(calls[0].gray);
  EXPECT_TRUE(calls[1].gray);
}

TEST_F(ReplayTest, FailedSendRetriesPatientlyUntilDelivered) {
  LogCapture logs;
  std::string path = file(400, Values(1, 1500));
  int failures = 5;
  sender_.answer = [&](const SentBatch&) {
    // Five failures: all three attempts of the first round fail, then two of the patient round,
    // and its third attempt succeeds.
    return failures-- > 0 ? common::Error("down") : common::Error();
  };
  int64_t retries = TransferRetryNum.load();
  replayer_->Pass();
  // Three attempts, then the patient retry: a pause, three more attempts.
  EXPECT_EQ(sizes(), (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 1000, 500}));
  std::vector<int> retryArgs;
  for (const auto& c : sender_.Calls()) retryArgs.push_back(c.retry);
  EXPECT_EQ(retryArgs, (std::vector<int>{0, 1, 2, 0, 1, 2, 0}));
  // The draws in order: 5 and 30 after the first two failed attempts, 33 for the pause after the
  // third, 5 and 30 again, 33 after the full batch finally delivered, then 33 and 1000 after the
  // file.
  EXPECT_EQ(randArgs_, (std::vector<int64_t>{5, 30, 33, 5, 30, 33, 33, 1000}));
  // Four of the attempts carry a nonzero retry index, and each is counted once.
  EXPECT_EQ(TransferRetryNum.load() - retries, 4);
  // The retry-2 failure is logged once, since the patient round's third attempt succeeds.
  EXPECT_EQ(
      logs.CountContaining("[cache][sendData] Filled point sender to transfer failed, retry 2 ()"),
      1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, NewerFileEndsThePatientRetryAndGoesFirst) {
  std::string first = file(1000, Values(1, 1500));
  std::string before = ReadFile(first);
  std::string newer;
  sender_.answer = [&](const SentBatch&) {
    // The newer file appears while the sixth attempt, the patient round's last, is being answered.
    if (sender_.Count() == 6) newer = file(400, Values(5000, 2));
    return common::Error("down");
  };
  replayer_->Pass();
  EXPECT_EQ(sender_.Count(), 6u);
  // The pass stops after those six attempts and leaves the old file untouched, not cut at the
  // failed batch.
  EXPECT_EQ(ReadFile(first), before);  // the interrupted file stays whole
  EXPECT_TRUE(fs::exists(newer));

  sender_.answer = nullptr;
  // With the sender healthy, the next pass sends the newer file first and then the whole old file
  // again.
  replayer_->Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(Stamps(calls[6].values), (std::vector<int64_t>{5000, 5001}));
  EXPECT_EQ(calls[7].values.size(), 1000u);  // the old file again from its first line
  EXPECT_EQ(calls[7].values[0].timestamp(), 1);
  EXPECT_EQ(calls[8].values.size(), 500u);
  EXPECT_FALSE(fs::exists(first));
}

TEST_F(ReplayTest, FileThatCannotBeOpenedIsNotDelivered) {
  // Gone between the listing and the open.
  LogCapture logs;
  fs::create_directories(dir_);
  std::string gone = dir_ + "/" + std::to_string(kNow - 400);
  // A file that is gone before it is opened gives false, no send, and one log line naming the open
  // error.
  EXPECT_FALSE(replayer_->ReadThroughBuff(gone));
  EXPECT_EQ(sender_.Count(), 0u);
  EXPECT_EQ(logs.CountContaining("[cache][ReadThroughBuff]  br err: open " + gone +
                                 ": no such file or directory"),
            1u);
}

TEST_F(ReplayTest, EntriesThatAreNoBufferFilesAreNeitherReadNorRemoved) {
  int i = 0;
  // Each kind of entry from OddEntries is placed under two buffer names, one the newest replayable
  // second and one past retention, each made with the path of a secret file outside the directory.
  for (const OddEntry& odd : OddEntries()) {
    SCOPED_TRACE(odd.kind);
    std::string dir = root_ + "/odd" + std::to_string(i++);
    std::string outside = dir + ".secret";
    fs::create_directories(dir);
    WriteSecret(outside);
    // One named like the newest replayable file, one old enough to be removed.
    std::string newest = dir + "/" + std::to_string(kNow - 400);
    std::string expired = dir + "/" + std::to_string(kNow - 90000);
    odd.make(newest, outside);
    odd.make(expired, outside);
    std::string older = file(1000, Values(1, 2), dir);
    Replayer replayer = pipeline_.NewReplayer(dir, ReplaySide::kTransfer);
    LogCapture logs;
    size_t before = sender_.Count();

    // Two passes and a direct read must return within the bound, so an odd entry cannot hold up
    // the replay.
    ASSERT_TRUE(ReturnsWithin([&] {
      replayer.Pass();
      replayer.Pass();
    }));
    bool direct = true;
    ASSERT_TRUE(ReturnsWithin([&] { direct = replayer.ReadThroughBuff(newest); }));
    EXPECT_FALSE(direct);

    // Only the buffer file was sent, and removed.
    auto calls = sender_.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(Stamps(calls.back().values), (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(fs::exists(older));
    // The odd entry named kNow - 400 is not counted as handled, so the latest name is that of the
    // real file.
    EXPECT_EQ(replayer.LatestFileName(), kNow - 1000);
    // The others are where they were, as they were, and said so once each.
    EXPECT_EQ(EntryKind(newest), odd.kind);
    EXPECT_EQ(EntryKind(expired), odd.kind);
    EXPECT_EQ(ReadFile(outside), kSecret);
    // Each odd entry is logged once across both passes, and the log never shows the secret's text.
    EXPECT_EQ(logs.CountContaining("Skip " + newest + ": " + odd.kind + ", not a buffer file"), 1u);
    EXPECT_EQ(logs.CountContaining("Skip " + expired + ": " + odd.kind + ", not a buffer file"),
              1u);
    EXPECT_EQ(logs.CountContaining("secret"), 0u);
    EXPECT_EQ(logs.Lines().size(), 2u);
  }
}

TEST_F(ReplayTest, LinesAppendedDuringTheReplayAreDeliveredBeforeTheRemoval) {
  std::string path = file(400, Values(1, 10));
  sender_.answer = [&](const SentBatch&) {
    // Five more values are appended while the first batch is being sent; they go out as a second
    // batch before the file is removed.
    if (sender_.Count() == 1) StoreThroughBuff(path, Values(11, 5));
    return common::Error();
  };
  replayer_->Pass();
  EXPECT_EQ(sizes(), (std::vector<size_t>{10, 5}));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayTest, AppendAfterACutLastLineLosesNothing) {
  fs::create_directories(dir_);
  std::string path = dir_ + "/" + std::to_string(kNow - 400);
  // The file ends in a cut line with no line end.
  std::ofstream(path) << *message::tessal3::ToJson(Value(1)) << "\n{\"Timestamp\":2";
  sender_.answer = [&](const SentBatch&) {
    if (sender_.Count() == 1) StoreThroughBuff(path, Values(3, 1));
    return common::Error();
  };
  int64_t failed = UnmarshalFailedNum.load();
  replayer_->Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(Stamps(calls[0].values), std::vector<int64_t>{1});
  EXPECT_EQ(Stamps(calls[1].values), std::vector<int64_t>{3});
  // The append does not merge into the cut line: value 3 decodes on its own, and only the cut line
  // fails.
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 1);  // the cut line alone
}

// The lines after a full batch are read and decoded while it is sent; what
// that decoding finds must reach the log and the counter only at their
// batch's turn, and a batch that is sent again is the same batch.
class ReplayAheadTest : public ReplayTest {
 protected:
  // A buffer file of the lines, 400 s old.
  std::string lines(const std::vector<std::string>& ls) {
    fs::create_directories(dir_);
    std::string path = dir_ + "/" + std::to_string(kNow - 400);
    std::ofstream out(path, std::ios::binary);
    for (const std::string& l : ls) out << l << "\n";
    return path;
  }
  static void add(std::vector<std::string>* ls, int64_t from, int64_t count) {
    for (const MetricValue& v : Values(from, count)) ls->push_back(*message::tessal3::ToJson(v));
  }
  // Returns the content part of every unmarshal-failure log line, in log order.
  static std::vector<std::string> undecoded(const LogCapture& logs) {
    std::vector<std::string> out;
    const std::string mark = "unmarshal failed, content: ";
    for (const std::string& l : logs.Lines()) {
      size_t at = l.find(mark);
      if (at != std::string::npos)
        out.push_back(l.substr(at + mark.size(), l.find(", err=") - at - mark.size()));
    }
    return out;
  }
  // Gives a decoding that ran ahead of its turn the time to show itself.
  static void linger() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

TEST_F(ReplayAheadTest, AFailedBatchIsSentAgainWholeAndTheLinesAfterItWaitForItsDelivery) {
  std::vector<std::string> ls;
  add(&ls, 1, 1000);
  ls.push_back("bad one");
  add(&ls, 1001, 1000);
  ls.push_back("bad two");
  add(&ls, 2001, 10);
  std::string path = lines(ls);
  LogCapture logs;
  int64_t failed = UnmarshalFailedNum.load();
  // The first batch fails its three attempts and the first of the patient
  // retry; meanwhile nothing of the lines after it is told.
  std::vector<int64_t> toldDuringFailures;
  sender_.answer = [&](const SentBatch&) {
    // From the fifth call on the sender succeeds; each of the first four lingers, records how much
    // decoding has been reported so far, and fails.
    if (sender_.Count() > 4) return common::Error();
    linger();
    toldDuringFailures.push_back(UnmarshalFailedNum.load() - failed +
                                 static_cast<int64_t>(undecoded(logs).size()));
    return common::Error("down");
  };
  replayer_->Pass();
  // Nothing from the lines after the first batch reached the counter or the log during its four
  // failures.
  EXPECT_EQ(toldDuringFailures, (std::vector<int64_t>{0, 0, 0, 0}));
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 7u);
  // The first batch is sent five times, whole each time, before the two batches after it.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Stamps(calls[i].values), Stamps(Values(1, 1000))) << i;
  EXPECT_EQ(Stamps(calls[5].values), Stamps(Values(1001, 1000)));
  EXPECT_EQ(Stamps(calls[6].values), Stamps(Values(2001, 10)));
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 2);
  // The bad lines are logged after the first batch's last failure, each once.
  std::vector<std::string> texts = logs.Lines();
  size_t failures = 0, after = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find("Filled point sender to transfer failed") != std::string::npos) {
      ++failures;
      after = i + 1;
    }
  }
  EXPECT_EQ(failures, 4u);
  // Exactly the two bad lines follow the last failure, each once, though the batch before them was
  // sent five times.
  ASSERT_EQ(texts.size(), after + 2);
  EXPECT_NE(texts[after].find("content: bad one, err="), std::string::npos);
  EXPECT_NE(texts[after + 1].find("content: bad two, err="), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayAheadTest, ABatchGivenUpLeavesTheLinesAfterItUntold) {
  std::vector<std::string> ls;
  add(&ls, 1, 1000);
  ls.push_back("bad one");
  add(&ls, 1001, 10);
  std::string path = lines(ls);
  LogCapture logs;
  int64_t failed = UnmarshalFailedNum.load();
  std::string newer;
  sender_.answer = [&](const SentBatch&) {
    linger();
    // The newer file appears during the third attempt, so the first batch is given up after its
    // first round.
    if (sender_.Count() == 3) newer = file(350, Values(5000, 1));
    return common::Error("down");
  };
  replayer_->Pass();
  EXPECT_EQ(sender_.Count(), 3u);
  // The bad line after the given-up batch is neither counted nor logged.
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 0);
  EXPECT_TRUE(undecoded(logs).empty());
  EXPECT_TRUE(fs::exists(path));

  // The next pass reads the file again from its first line, and tells them.
  sender_.answer = nullptr;
  replayer_->Pass();
  auto calls = sender_.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(Stamps(calls[3].values), std::vector<int64_t>{5000});
  EXPECT_EQ(Stamps(calls[4].values), Stamps(Values(1, 1000)));
  EXPECT_EQ(Stamps(calls[5].values), Stamps(Values(1001, 10)));
  // The bad line is reported once, on the pass that delivered its batch.
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 1);
  EXPECT_EQ(undecoded(logs), std::vector<std::string>{"bad one"});
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ReplayAheadTest, MoreBadLinesAfterAFullBatchThanAreHeldAreAllToldInOrder) {
  // Over 1 MiB of lines that do not decode after the first batch.
  std::vector<std::string> ls;
  add(&ls, 1, 1000);
  std::vector<std::string> bad;
  for (int i = 0; i < 1500; ++i) bad.push_back("bad " + std::to_string(i) + std::string(1000, 'x'));
  ls.insert(ls.end(), bad.begin(), bad.end());
  add(&ls, 1001, 5);
  std::string path = lines(ls);
  LogCapture logs;
  int64_t failed = UnmarshalFailedNum.load();
  replayer_->Pass();
  EXPECT_EQ(sizes(), (std::vector<size_t>{1000, 5}));
  EXPECT_EQ(UnmarshalFailedNum.load() - failed, 1500);
  // All 1500 are counted and logged in file order, even though they are more than the reader holds
  // ahead at once.
  EXPECT_EQ(undecoded(logs), bad);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace agent::cache
