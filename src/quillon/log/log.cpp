#include "quillon/log/log.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/exit.h"
#include "common/base/number.h"
#include "common/base/thread.h"
#include "common/base/thread_annotations.h"
#include "common/file/file.h"

namespace quillon::log {

namespace {

const char* const levels[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};

std::string today() {
  std::time_t t = std::chrono::system_clock::to_time_t(common::GetClock().Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// One line as the caller handed it: the time it was made (the header is
// written from it by the writer) and the message, moved, never copied.
struct Entry {
  int64_t sec = 0;   // Unix seconds
  int64_t usec = 0;  // microseconds of that second
  int level = 0;
  std::string message;
};

Entry entryNow(int level, std::string message) {
  auto now = common::GetClock().Now();
  Entry e;
  e.sec = std::chrono::system_clock::to_time_t(now);
  e.usec = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
           1000000;
  if (e.usec < 0) e.usec += 1000000;
  e.level = level;
  e.message = std::move(message);
  return e;
}

// "[2026-12-14 16:47:06." for one second, kept while the lines of that
// second are written.
class HeaderClock {
 public:
  void Append(std::string* out, int64_t sec, int64_t usec, int level) {
    if (sec != sec_ || len_ == 0) {
      std::time_t t = static_cast<std::time_t>(sec);
      std::tm tm{};
      localtime_r(&t, &tm);
      int n =
          std::snprintf(prefix_, sizeof prefix_, "[%d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      len_ = n > 0 ? std::min(static_cast<size_t>(n), sizeof prefix_ - 1) : 0;
      sec_ = sec;
    }
    out->append(prefix_, len_);
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, usec).ptr;
    out->append(digits, end);
    out->append("] ");
    if (level >= 0 && level <= 4) out->append(levels[level]);
  }

 private:
  int64_t sec_ = 0;
  char prefix_[48];
  size_t len_ = 0;
};

// The owner of one process logger's files: its queue, its writer thread and
// the rotation rule, which the writer applies before each line.
//
// The writer takes the whole queue at once and writes it with one writev per
// file; a message of more than kCopyLimit bytes is written from the caller's
// own buffer. The rule reads the file's status once per batch (fstat on the
// open descriptor: its size, and whether an operator removed it) and counts
// the bytes it writes; the date comes from the lines' own times and the file's
// name is looked up at most once a second (a file renamed away).
class RotateLogger : public std::enable_shared_from_this<RotateLogger> {
 public:
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), size_(size) {}

  ~RotateLogger() {
    if (fd_ >= 0) ::close(fd_);
  }

  common::Error Open() {
    // Start index: the newest of today's files, one past it when it is full.
    std::string pattern = TodayLogPrefix(dir_, prefix_) + "*";
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
      globfree(&g);
      return common::Error("syntax error in pattern");
    }
    std::string best;
    int64_t bestTime = 0;
    int64_t bestSize = 0;
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string name = g.gl_pathv[i];
      int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      bool ok = ::fstat(fd, &st) == 0;
      ::close(fd);
      if (!ok) continue;
      if (best.empty() || st.st_mtim.tv_sec >= bestTime) {
        best = name;
        bestTime = st.st_mtim.tv_sec;
        bestSize = st.st_size;
      }
    }
    globfree(&g);
    idx_ = 0;
    if (!best.empty()) {
      auto parsed = ParseIdx(best, dir_, prefix_, suffix_);
      idx_ = parsed.ok() ? *parsed : 0;
      if (bestSize > size_) idx_++;
    }
    // Log lines can carry request bodies and undecodable buffer lines: the
    // files are for the agent's user and group only, never executable.
    if (common::Error err = common::file::MakeDirAll(dir_, 0750); !err.ok()) return err;
    std::string name = LogName(dir_, prefix_, suffix_, idx_);
    int fd = openFile(name);
    if (fd < 0) return common::ErrnoError("open", name, errno);
    fd_ = fd;
    noteFile();
    setPath(name);
    return {};
  }

  void Start() {
    // The writer keeps its logger alive until it has drained and closed.
    common::StartThread("log-writer", [self = shared_from_this()] { self->run(); });
  }

  // Queues one line, taking its message; false (and the entry left as it
  // was) when this logger is closed: the caller moves on to the current one.
  bool Push(Entry& e) {
    common::UniqueLock lock(mu_);
    // The lines queued and those the writer holds count alike.
    notFull_.wait(lock.native(), [&]() AGENT_REQUIRES(mu_) {
      return closed_ || pushed_ - written_ < static_cast<uint64_t>(BUFFER_LEN);
    });
    if (closed_) return false;
    q_.push_back(std::move(e));
    ++pushed_;
    // The writer waits only for an empty queue.
    if (q_.size() == 1) notEmpty_.notify_one();
    return true;
  }

  // The writer drains what is queued, closes the file and ends.
  void Close() {
    common::MutexLock lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  void Flush() {
    common::UniqueLock lock(mu_);
    drained_.wait(lock.native(),
                  [&]() AGENT_REQUIRES(mu_) { return written_ == pushed_ || finished_; });
  }

  std::string Path() {
    common::MutexLock lock(pathMu_);
    return path_;
  }

 private:
  // Messages up to this size are copied beside their headers into one
  // buffer; longer ones are written from where they are.
  static constexpr size_t kCopyLimit = 4096;
  // The copy buffer is written out once it holds this much.
  static constexpr size_t kBufferLimit = 64 << 10;

  static int openFile(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }

  void setPath(const std::string& p) {
    common::MutexLock lock(pathMu_);
    path_ = p;
    current_ = p;
  }

  // The size and identity of the open file.
  void noteFile() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      fileSize_ = -1;
      removed_ = false;
      return;
    }
    fileSize_ = st.st_size;
    removed_ = st.st_nlink == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  void switchTo(int fd, const std::string& name) {
    ::close(fd_);
    fd_ = fd;
    noteFile();
    setPath(name);
  }

  // Writes what is pending to the current file, then opens `name` (created
  // when missing) and writes to it from now on; a failed open keeps the
  // current file.
  void reopen(const std::string& name) {
    flush();
    int fd = openFile(name);
    if (fd >= 0) switchTo(fd, name);
  }

  // The local day of `sec` and the file name of the index on it.
  void setDay(int64_t sec) {
    std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
    date_ = buf;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    dayStart_ = std::mktime(&tm);
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    dayEnd_ = std::mktime(&tm);
    // A zone whose days this cannot bound: the date is taken per second.
    if (dayStart_ > sec || dayEnd_ <= sec) {
      dayStart_ = sec;
      dayEnd_ = sec + 1;
    }
  }

  std::string nameOfIndex() const {
    return dir_ + "/" + prefix_ + date_ + std::to_string(idx_) + suffix_;
  }

  // The rotation rule, applied for the n-th line, made at `sec`.
  void rotate(uint64_t n, int64_t sec) {
    if (sec < dayStart_ || sec >= dayEnd_) setDay(sec);
    if (n % 100 == 0) {
      if (fileSize_ >= 0 && fileSize_ >= size_) {
        idx_++;
        reopen(nameOfIndex());
      }
      return;
    }
    // A new day keeps the index; a file that an earlier open could not make
    // is tried again.
    std::string want = nameOfIndex();
    if (want != current_) {
      reopen(want);
      return;
    }
    if (removed_) {
      reopen(current_);
      return;
    }
    if (sec != lastLookup_) {
      lastLookup_ = sec;
      struct stat st {};
      if (::stat(current_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
        reopen(current_);
      }
    }
  }

  // Makes copied_ from `from` on part of the next write.
  void noteCopied(size_t from) {
    const size_t len = copied_.size() - from;
    if (len == 0) return;
    if (!segs_.empty() && !segs_.back().external &&
        segs_.back().offset + segs_.back().len == from) {
      segs_.back().len += len;
    } else {
      segs_.push_back(Seg{false, nullptr, from, len});
    }
  }

  void writeLine(const Entry& e) {
    const size_t start = copied_.size();
    size_t from = start;
    header_.Append(&copied_, e.sec, e.usec, e.level);
    const std::string& m = e.message;
    const bool inPlace = m.size() > kCopyLimit;
    if (inPlace) {
      noteCopied(from);
      segs_.push_back(Seg{true, m.data(), 0, m.size()});
      from = copied_.size();
    } else {
      copied_.append(m);
    }
    if (!m.empty() && m.back() != '\n') copied_.push_back('\n');
    noteCopied(from);
    if (fileSize_ >= 0) {
      fileSize_ += static_cast<int64_t>(copied_.size() - start + (inPlace ? m.size() : 0));
    }
    if (copied_.size() >= kBufferLimit) flush();
  }

  // Writes the pending bytes; a write error loses them.
  void flush() {
    iov_.clear();
    for (const Seg& s : segs_) {
      iov_.push_back(
          iovec{const_cast<char*>(s.external ? s.data : copied_.data() + s.offset), s.len});
    }
    size_t i = 0;
    while (i < iov_.size()) {
      int count = static_cast<int>(std::min<size_t>(iov_.size() - i, IOV_MAX));
      ssize_t w = ::writev(fd_, iov_.data() + i, count);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      auto left = static_cast<size_t>(w);
      while (i < iov_.size() && left >= iov_[i].iov_len) {
        left -= iov_[i].iov_len;
        ++i;
      }
      if (left > 0) {
        iov_[i].iov_base = static_cast<char*>(iov_[i].iov_base) + left;
        iov_[i].iov_len -= left;
      }
    }
    segs_.clear();
    copied_.clear();
  }

  void writeBatch(const std::vector<Entry>& batch) {
    noteFile();
    for (const Entry& e : batch) {
      rotate(++count_, e.sec);
      writeLine(e);
    }
    flush();
  }

  void run() {
    std::vector<Entry> batch;
    common::UniqueLock lock(mu_);
    for (;;) {
      notEmpty_.wait(lock.native(), [&]() AGENT_REQUIRES(mu_) { return closed_ || !q_.empty(); });
      if (q_.empty() && closed_) break;
      batch.swap(q_);
      lock.unlock();
      writeBatch(batch);
      const size_t n = batch.size();
      // The messages are freed here, outside the lock.
      batch.clear();
      lock.lock();
      written_ += n;
      notFull_.notify_all();
      if (written_ == pushed_) drained_.notify_all();
    }
    finished_ = true;
    drained_.notify_all();
    lock.unlock();
    // The logger object stays alive: callers may still hold it and find it
    // closed. Its descriptor is released here.
    ::close(fd_);
    fd_ = -1;
  }

  // A piece of the next write: bytes of copied_, or a message in place.
  struct Seg {
    bool external;
    const char* data;
    size_t offset;
    size_t len;
  };

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;

  // The writer's own.
  int64_t idx_ = 0;
  int fd_ = -1;
  uint64_t count_ = 0;
  std::string current_;    // the name of the open file
  int64_t fileSize_ = -1;  // its size as last read, and the bytes written since; -1 unknown
  bool removed_ = false;   // no name links to it any more
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string date_;  // "YYYYMMDD" of the day in [dayStart_, dayEnd_)
  int64_t dayStart_ = 0, dayEnd_ = 0;
  int64_t lastLookup_ = INT64_MIN;
  HeaderClock header_;
  std::string copied_;
  std::vector<Seg> segs_;
  std::vector<iovec> iov_;

  common::Mutex mu_;
  std::condition_variable notEmpty_, notFull_, drained_;
  std::vector<Entry> q_ AGENT_GUARDED_BY(mu_);
  bool closed_ AGENT_GUARDED_BY(mu_) = false;
  bool finished_ AGENT_GUARDED_BY(mu_) = false;
  uint64_t pushed_ AGENT_GUARDED_BY(mu_) = 0, written_ AGENT_GUARDED_BY(mu_) = 0;

  common::Mutex pathMu_;
  std::string path_ AGENT_GUARDED_BY(pathMu_);
};

struct Global {
  common::Mutex mu;  // guards current and serialises InitLogger
  std::shared_ptr<RotateLogger> current AGENT_GUARDED_BY(mu);
  bool defaultFailed AGENT_GUARDED_BY(mu) = false;
  std::atomic<int> level{kDebug};

  common::Mutex sinkMu;
  std::atomic<int> sinkCount{0};
  int nextSink AGENT_GUARDED_BY(sinkMu) = 1;
  std::vector<std::pair<int, Sink>> sinks AGENT_GUARDED_BY(sinkMu);
};

Global& global() {
  static Global& g = *new Global;
  return g;
}

std::shared_ptr<RotateLogger> currentLogger() {
  Global& g = global();
  common::MutexLock lock(g.mu);
  if (!g.current && !g.defaultFailed) {
    auto r = std::make_shared<RotateLogger>("log", "quillon_", ".log", defaultLogSize * 1048576);
    if (!r->Open().ok()) {
      g.defaultFailed = true;
      return nullptr;
    }
    r->Start();
    g.current = r;
  }
  return g.current;
}

}  // namespace

std::string LogName(const std::string& dir, const std::string& prefix, const std::string& suffix,
                    int64_t idx) {
  return TodayLogPrefix(dir, prefix) + std::to_string(idx) + suffix;
}

std::string TodayLogPrefix(const std::string& dir, const std::string& prefix) {
  return dir + "/" + prefix + today();
}

common::Result<int64_t> ParseIdx(const std::string& name, const std::string& dir,
                                 const std::string& prefix, const std::string& suffix) {
  std::string rest = name;
  if (!dir.empty()) {
    if (name.find(dir) == std::string::npos) return common::Error("invalid log filename");
    rest = name.size() > dir.size() ? name.substr(dir.size() + 1) : std::string();
  }
  RE2 re(prefix + "[0-9]{8}(.*)" + suffix);
  if (!re.ok()) return common::Error("parse idx failed: invalid format");
  std::string captured;
  if (!RE2::PartialMatch(rest, re, &captured))
    return common::Error("parse idx failed: invalid format");
  auto v = common::ParseInt64(captured);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) {
    return common::Error("strconv.Atoi: parsing \"" + captured +
                         "\": " + (v ? "value out of range" : "invalid syntax"));
  }
  return *v;
}

int ParseLevel(std::string_view level) {
  if (level == "DEBUG" || level == "debug") return kDebug;
  if (level == "INFO" || level == "info") return kInfo;
  if (level == "WARN" || level == "warn") return kWarn;
  if (level == "ERROR" || level == "error") return kError;
  return kInfo;
}

void SetLogLevel(const std::string& level) {
  currentLogger();
  global().level.store(ParseLevel(level), std::memory_order_relaxed);
}

common::Error TryInitLogger(const std::string& dir, const std::string& prefix,
                            const std::string& suffix, int64_t size, const std::string& level) {
  std::string d = dir.empty() ? "log" : dir;
  if (d.size() > 1 && d.back() == '/') d.pop_back();
  auto r = std::make_shared<RotateLogger>(d, prefix.empty() ? "quillon_" : prefix,
                                          suffix.empty() ? ".log" : suffix,
                                          (size < 1 ? defaultLogSize : size) * 1048576);
  if (common::Error err = r->Open(); !err.ok()) return err;
  r->Start();
  Global& g = global();
  std::shared_ptr<RotateLogger> old;
  {
    common::MutexLock lock(g.mu);
    old = std::move(g.current);
    g.current = r;
  }
  // The new logger is current before the old one closes, so a caller that
  // finds the old one closed reaches a running logger.
  if (old) old->Close();
  g.level.store(ParseLevel(level.empty() ? "DEBUG" : level), std::memory_order_relaxed);
  return {};
}

void InitLogger(const std::string& dir, const std::string& prefix, const std::string& suffix,
                int64_t size, const std::string& level) {
  if (common::Error err = TryInitLogger(dir, prefix, suffix, size, level); !err.ok()) {
    std::cout << "Init Logger fail: " << err.message() << std::endl;
    common::Exit(255);
  }
}

std::string CurrentFile() {
  Global& g = global();
  common::MutexLock lock(g.mu);
  return g.current ? g.current->Path() : std::string();
}

std::string Header(int level) {
  Entry e = entryNow(level, {});
  std::string out;
  HeaderClock().Append(&out, e.sec, e.usec, level);
  return out;
}

bool Enabled(int level) { return level >= global().level.load(std::memory_order_relaxed); }

void Output(int level, std::string message) {
  Global& g = global();
  if (g.sinkCount.load(std::memory_order_relaxed) > 0) {
    common::MutexLock lock(g.sinkMu);
    for (auto& [id, sink] : g.sinks) sink(level, message);
  }
  Entry e = entryNow(level, std::move(message));
  for (;;) {
    auto logger = currentLogger();
    if (!logger) return;
    if (logger->Push(e)) return;
  }
}

int AddSinkForTest(Sink sink) {
  Global& g = global();
  common::MutexLock lock(g.sinkMu);
  int id = g.nextSink++;
  g.sinks.emplace_back(id, std::move(sink));
  g.sinkCount.store(static_cast<int>(g.sinks.size()));
  return id;
}

void RemoveSinkForTest(int id) {
  Global& g = global();
  common::MutexLock lock(g.sinkMu);
  std::erase_if(g.sinks, [&](auto& p) { return p.first == id; });
  g.sinkCount.store(static_cast<int>(g.sinks.size()));
}

void FlushForTest() {
  auto logger = currentLogger();
  if (logger) logger->Flush();
}

}  // namespace quillon::log
