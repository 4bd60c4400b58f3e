/*
 * Tests the buffer-file layer of the cache: parsing numeric file names, choosing the current data
 * file of a buffer directory, and appending metric values to it as JSON lines. Each test runs in
 * CacheTest's temporary directory with the fake clock at kNow and Splittime 300. Results are
 * checked through the pipeline's BufferState: its stamp, which getDataFileName sets only when it
 * names a new file, and its registry of file states, which a finished store must leave without an
 * entry. Log lines at WARN and above are captured and counted, so exact message wording is part of
 * what is tested.
 */
#include "agent/cache/buffer_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <limits>

#include "agent/cache/file_state.h"
#include "cache_fixture.h"

namespace agent::cache {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

// Adds nothing to CacheTest; it only gives these tests their own suite name.
class BufferFileTest : public CacheTest {};

// A name must be a whole signed decimal int64: one optional sign and leading zeros are accepted,
// while an empty name, a bare sign, trailing letters or INT64_MAX plus one are rejected.
TEST_F(BufferFileTest, ParseFileNumber) {
  struct Case {
    std::string name;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1700000000", true, 1700000000},
      {"+12", true, 12},
      {"-12", true, -12},
      {"0012", true, 12},
      {"", false, 0},
      {"+", false, 0},
      {"+-1", false, 0},
      {"12a", false, 0},
      {".tmp", false, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseFileNumber(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // The wanted value is compared only when both sides are ok, so an ok mismatch is reported once
    // by the line above and no error result is dereferenced.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // Errors use Go's strconv.ParseInt wording, which tells bad syntax apart from out of range; the
  // logs in later tests repeat this text verbatim.
  EXPECT_EQ(parseFileNumber("abc").error().message(),
            "strconv.ParseInt: parsing \"abc\": invalid syntax");
  EXPECT_EQ(parseFileNumber("99999999999999999999").error().message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
}

TEST_F(BufferFileTest, NewFileInAMissingOrEmptyDirectory) {
  LogCapture logs;
  // A missing directory is made, with its parents.
  std::string nested = root_ + "/a/b/resend";
  // With the clock at kNow, a new file is named "1700000000" and the stamp records that second.
  EXPECT_EQ(getDataFileName(buffers(), nested), std::to_string(kNow));
  EXPECT_EQ(Entries(nested), std::vector<std::string>{std::to_string(kNow)});
  EXPECT_EQ(buffers().stamp.load(), kNow);

  // Names that are not numbers are logged and do not count as files.
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/notes.txt") << "x";
  clock_.SetUnix(kNow + 5);
  // notes.txt is not counted as a data file, so a new file is named by the advanced clock, kNow +
  // 5.
  EXPECT_EQ(getDataFileName(buffers(), dir_), std::to_string(kNow + 5));
  EXPECT_EQ(buffers().stamp.load(), kNow + 5);
  EXPECT_EQ(logs.CountContaining("[cache][getDataFileName] Invalid file Name: notes.txt, err: "
                                 "strconv.ParseInt: parsing \"notes.txt\": invalid syntax"),
            1u);
}

// The newest file, kNow - 300, is exactly 300 seconds old, equal to Splittime, so it is reused;
// after one more second it is 301 seconds old and a new file is chosen. The older kNow - 1000 file
// is never considered. Stamp 42 is a marker showing that reuse does not write the stamp.
TEST_F(BufferFileTest, NewestFileIsKeptUpToSplitTime) {
  fs::create_directories(dir_);
  std::ofstream(dir_ + "/" + std::to_string(kNow - 1000)) << "";
  std::ofstream(dir_ + "/" + std::to_string(kNow - 300)) << "{}\n";
  buffers().stamp.store(42);
  // Exactly splittime old: still the current file, the stamp is untouched.
  EXPECT_EQ(getDataFileName(buffers(), dir_), std::to_string(kNow - 300));
  EXPECT_EQ(buffers().stamp.load(), 42);
  // One second more: a new file named by the current second.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(getDataFileName(buffers(), dir_), std::to_string(kNow + 1));
  EXPECT_EQ(buffers().stamp.load(), kNow + 1);
  // The old file keeps its content.
  EXPECT_EQ(ReadFile(dir_ + "/" + std::to_string(kNow - 300)), "{}\n");
}

TEST_F(BufferFileTest, FailuresGiveNoName) {
  LogCapture logs;
  std::ofstream(root_ + "/plain") << "x";
  // "plain" is a regular file, so the directory cannot be made; the result is an empty name and
  // the stamp stays 0.
  EXPECT_EQ(getDataFileName(buffers(), root_ + "/plain/resend"), "");
  EXPECT_EQ(logs.CountContaining("[cache][getDataFileName] Create directory: " + root_ +
                                 "/plain/resend, err: mkdir " + root_ + "/plain"),
            1u);
  EXPECT_EQ(buffers().stamp.load(), 0);
}

TEST_F(BufferFileTest, StoreWritesOneJsonLinePerValueInOrder) {
  std::string path = dir_ + "/" + std::to_string(kNow);  // directory made by the store
  std::vector<MetricValue> vs = Values(1, 3);
  vs[1].set_value(0);  // a zero value leaves "Value" out
  vs[2].set_tags("a=1,b=<2>");
  StoreThroughBuff(buffers(), path, vs);
  StoreThroughBuff(buffers(), path, Values(10, 1));
  EXPECT_EQ(ReadFile(path),
            "{\"Metric\":\"cpu.idle\",\"Endpoint\":\"10.0.0.1\",\"Value\":1.5,\"Timestamp\":1,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"cpu.idle\",\"Endpoint\":\"10.0.0.1\",\"Timestamp\":2,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"cpu.idle\",\"Endpoint\":\"10.0.0.1\",\"Tags\":\"a=1,b=\\u003c2\\u003e\","
            "\"Value\":3.5,\"Timestamp\":3,\"MetricType\":\"gauge\",\"Frequency\":60}\n"
            "{\"Metric\":\"cpu.idle\",\"Endpoint\":\"10.0.0.1\",\"Value\":10.5,\"Timestamp\":10,"
            "\"MetricType\":\"gauge\",\"Frequency\":60}\n");
  // No file state for this name may remain after the stores return.
  EXPECT_FALSE(GetFileState(buffers().registry, std::to_string(kNow)));
}

// NaN and -Inf cannot be encoded, so each is logged once and skipped; only the values stamped 1
// and 4 are written.
TEST_F(BufferFileTest, ValuesThatAreNotNumbersAreLoggedAndLeftOut) {
  LogCapture logs;
  std::string path = dir_ + "/" + std::to_string(kNow);
  std::vector<MetricValue> vs = Values(1, 4);
  vs[1].set_value(std::nan(""));
  vs[2].set_value(-std::numeric_limits<double>::infinity());
  StoreThroughBuff(buffers(), path, vs);
  EXPECT_EQ(Stamps(ParseLines(path)), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(SplitLines(ReadFile(path)).size(), 2u);  // no empty or null line
  EXPECT_EQ(logs.CountContaining("[cache][storeThroughBuff] Write data: "), 2u);
  EXPECT_EQ(logs.CountContaining("error: json: unsupported value: NaN"), 1u);
}

TEST_F(BufferFileTest, AppendAfterACutLineStartsOnANewLine) {
  std::string path = dir_ + "/" + std::to_string(kNow);
  fs::create_directories(dir_);
  // The file ends in a cut line with no newline, so the append must start on a fresh line. That
  // gives four lines: value 1, the cut line, value 2, value 3.
  std::ofstream(path) << *message::tessal3::ToJson(Value(1)) << "\n{\"Metric\":\"cp";
  StoreThroughBuff(buffers(), path, Values(2, 2));
  std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 4u) << ReadFile(path);
  EXPECT_EQ(lines[1], "{\"Metric\":\"cp");
  MetricValue v;
  EXPECT_TRUE(message::tessal3::FromJson(lines[2], &v).ok());
  EXPECT_EQ(v.timestamp(), 2);
}

TEST_F(BufferFileTest, OpenFailureIsLoggedAndTheStateReleased) {
  LogCapture logs;
  std::ofstream(root_ + "/plain") << "x";  // a file where the directory should be
  std::string path = root_ + "/plain/1700000000";
  // The failed open must still drop the file's state from the registry.
  EXPECT_EQ(StoreThroughBuff(buffers(), path, Values(1, 2)), StoreOutcome::kFailed);
  EXPECT_EQ(logs.CountContaining("[cache][storeThroughBuff] failed to open write file: open " +
                                 path + ": not a directory"),
            1u);
  EXPECT_FALSE(GetFileState(buffers().registry, "1700000000"));
}

// Each odd kind is placed under the current second's name, and the test checks that none of these
// calls blocks on it (a named pipe), follows it (a symbolic link) or writes into it (a directory).
TEST_F(BufferFileTest, EntriesThatAreNoBufferFilesAreNeverOpenedAndLoggedOnce) {
  int i = 0;
  for (const OddEntry& odd : OddEntries()) {
    SCOPED_TRACE(odd.kind);
    std::string dir = root_ + "/odd" + std::to_string(i++);
    std::string outside = dir + ".secret";
    fs::create_directories(dir);
    WriteSecret(outside);
    std::string entry = dir + "/" + std::to_string(kNow);  // the current second's name
    odd.make(entry, outside);
    // Reset on each pass so that the stamp check below reflects only this pass's choice.
    buffers().stamp.store(0);
    // Made after the entry, so only the lines of the calls below are counted.
    LogCapture logs;

    // A new file goes to the next second's name, which the stamp remembers.
    std::string name;
    // The current second's name is taken, so the new file moves to kNow + 1.
    ASSERT_TRUE(ReturnsWithin([&] { name = getDataFileName(buffers(), dir); }));
    EXPECT_EQ(name, std::to_string(kNow + 1));
    EXPECT_EQ(buffers().stamp.load(), kNow + 1);
    EXPECT_EQ(EntryKind(dir + "/" + name), "file");

    // Appends and creations refuse it without waiting on it or following it.
    StoreOutcome out = StoreOutcome::kStored;
    common::Error created;
    ASSERT_TRUE(ReturnsWithin([&] {
      out = StoreThroughBuff(buffers(), entry, Values(1, 2));
      created = CreateFile(entry);
    }));
    EXPECT_EQ(out, StoreOutcome::kNotRegular);
    EXPECT_FALSE(created.ok());
    EXPECT_FALSE(GetFileState(buffers().registry, std::to_string(kNow)));
    // The next choice of a file sees it again but says nothing more.
    ASSERT_TRUE(ReturnsWithin([&] { name = getDataFileName(buffers(), dir); }));
    EXPECT_EQ(name, std::to_string(kNow + 1));

    EXPECT_EQ(EntryKind(entry), odd.kind);
    EXPECT_EQ(ReadFile(outside), kSecret);
    if (std::string(odd.kind) == "directory") {
      EXPECT_TRUE(fs::is_empty(entry));
    }
    EXPECT_EQ(logs.CountContaining("Skip " + entry + ": " + odd.kind + ", not a buffer file"), 1u);
    // Across both choices and the store, exactly one line is logged for the entry.
    EXPECT_EQ(logs.Lines().size(), 1u);
  }
}

// An empty directory gives no name. A path directly under "/" is refused with kFailed, and the log
// reports how many values were dropped.
TEST_F(BufferFileTest, AnEmptyDirectoryNamesNoFileInTheRoot) {
  LogCapture logs;
  EXPECT_EQ(getDataFileName(buffers(), ""), "");
  EXPECT_EQ(buffers().stamp.load(), 0);
  std::string rootPath = "/" + std::to_string(kNow);
  // Recorded so that the test leaves "/" as it found it.
  bool existed = fs::exists(rootPath);
  EXPECT_EQ(StoreThroughBuff(buffers(), rootPath, Values(1, 1)), StoreOutcome::kFailed);
  EXPECT_EQ(fs::exists(rootPath), existed);
  if (!existed) fs::remove(rootPath);  // only if the refusal failed
  EXPECT_EQ(logs.CountContaining("[cache][getDataFileName] empty buffer directory"), 1u);
  EXPECT_EQ(logs.CountContaining("[cache][storeThroughBuff] " + rootPath +
                                 " is in the root directory, 1 values dropped"),
            1u);
}

TEST_F(BufferFileTest, AFailedWriteOfTheBatchTailIsLogged) {
  // A batch smaller than the write buffer reaches the file only in the last
  // flush; a file size limit makes that write fail.
  std::string path = dir_ + "/" + std::to_string(kNow);
  ASSERT_TRUE(makeDirAll(dir_).ok());
  ASSERT_TRUE(CreateFile(path).ok());
  // SIGXFSZ is ignored, so passing RLIMIT_FSIZE makes the write fail with an error instead of
  // killing the test process.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Ten bytes is less than one JSON line, so the final flush cannot complete.
  small.rlim_cur = 10;
  LogCapture logs;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  StoreThroughBuff(buffers(), path, Values(1, 2));
  // The limit and the handler are restored before any EXPECT, so later tests run with the original
  // settings.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(logs.CountContaining("[cache][storeThroughBuff] Write data to " + path +
                                 " error: write: file too large"),
            1u);
}

// With umask 0, the modes come only from the code: 0640 for files and 0750 for directories, both
// for a file named by getDataFileName and for one created by a store in a new subdirectory.
TEST_F(BufferFileTest, FilesAre0640InDirectories0750EvenWithoutAUmask) {
  mode_t old = ::umask(0);
  std::string path = dir_ + "/" + std::to_string(kNow);
  EXPECT_EQ(getDataFileName(buffers(), dir_), std::to_string(kNow));
  std::string appended = dir_ + "/sub/" + std::to_string(kNow + 1);
  // A default value is enough, because only the file and directory modes are checked.
  StoreThroughBuff(buffers(), appended, {MetricValue()});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(appended.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir_ + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace agent::cache
