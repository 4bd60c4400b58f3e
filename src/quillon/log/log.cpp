#include "quillon/log/log.h"

#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/base/exit.h"
#include "common/base/number.h"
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

// The owner of one process logger's files: its queue, its writer thread and
// the rotation rule, which the writer applies before each line.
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
    setPath(name);
    return {};
  }

  void Start() {
    // The writer keeps its logger alive until it has drained and closed.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
  }

  // Queues one line; false when this logger is closed (the caller moves on
  // to the current logger).
  bool Push(std::string line) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || q_.size() < static_cast<size_t>(BUFFER_LEN); });
    if (closed_) return false;
    q_.push_back(std::move(line));
    ++pushed_;
    notEmpty_.notify_one();
    return true;
  }

  // The writer drains what is queued, closes the file and ends.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  void Flush() {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return written_ == pushed_ || finished_; });
  }

  std::string Path() {
    std::lock_guard lock(pathMu_);
    return path_;
  }

 private:
  static int openFile(const std::string& name) {
    return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  }

  void setPath(const std::string& p) {
    std::lock_guard lock(pathMu_);
    path_ = p;
  }

  void switchTo(int fd, const std::string& name) {
    ::close(fd_);
    fd_ = fd;
    setPath(name);
  }

  // The rotation rule, applied for the n-th line.
  void rotate(uint64_t n) {
    if (n % 100 == 0) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return;
      if (st.st_size >= size_) {
        idx_++;
        std::string name = LogName(dir_, prefix_, suffix_, idx_);
        int fd = openFile(name);
        if (fd >= 0) switchTo(fd, name);
      }
      return;
    }
    std::string name = LogName(dir_, prefix_, suffix_, idx_);
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      int fd = openFile(name);
      if (fd >= 0) switchTo(fd, name);
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
      if (q_.empty() && closed_) break;
      std::string line = std::move(q_.front());
      q_.pop_front();
      notFull_.notify_one();
      uint64_t n = ++count_;
      lock.unlock();
      rotate(n);
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        ssize_t w = ::write(fd_, p, left);
        if (w <= 0) break;  // write errors lose the line
        p += w;
        left -= static_cast<size_t>(w);
      }
      lock.lock();
      ++written_;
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

  const std::string dir_, prefix_, suffix_;
  const int64_t size_;
  int64_t idx_ = 0;
  int fd_ = -1;
  uint64_t count_ = 0;

  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, drained_;
  std::deque<std::string> q_;
  bool closed_ = false;
  bool finished_ = false;
  uint64_t pushed_ = 0, written_ = 0;

  std::mutex pathMu_;
  std::string path_;
};

struct Global {
  std::mutex mu;  // guards current and serialises InitLogger
  std::shared_ptr<RotateLogger> current;
  bool defaultFailed = false;
  std::atomic<int> level{kDebug};

  std::mutex sinkMu;
  std::atomic<int> sinkCount{0};
  int nextSink = 1;
  std::vector<std::pair<int, Sink>> sinks;
};

Global& global() {
  static Global& g = *new Global;
  return g;
}

std::shared_ptr<RotateLogger> currentLogger() {
  Global& g = global();
  std::lock_guard lock(g.mu);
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
    std::lock_guard lock(g.mu);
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
  std::lock_guard lock(g.mu);
  return g.current ? g.current->Path() : std::string();
}

std::string Header(int level) {
  auto now = common::GetClock().Now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  if (us < 0) us += 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%d-%02d-%02d %02d:%02d:%02d.%lld] ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us));
  std::string out = buf;
  if (level >= 0 && level <= 4) out += levels[level];
  return out;
}

bool Enabled(int level) { return level >= global().level.load(std::memory_order_relaxed); }

void Output(int level, std::string message) {
  Global& g = global();
  if (g.sinkCount.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g.sinkMu);
    for (auto& [id, sink] : g.sinks) sink(level, message);
  }
  std::string header = Header(level);
  std::string line;
  line.reserve(header.size() + message.size() + 1);
  line += header;
  line += message;
  if (!message.empty() && message.back() != '\n') line += '\n';
  message = std::string();  // a long body is not held twice while the caller waits for room
  for (;;) {
    auto logger = currentLogger();
    if (!logger) return;
    if (logger->Push(line)) return;
  }
}

int AddSinkForTest(Sink sink) {
  Global& g = global();
  std::lock_guard lock(g.sinkMu);
  int id = g.nextSink++;
  g.sinks.emplace_back(id, std::move(sink));
  g.sinkCount.store(static_cast<int>(g.sinks.size()));
  return id;
}

void RemoveSinkForTest(int id) {
  Global& g = global();
  std::lock_guard lock(g.sinkMu);
  std::erase_if(g.sinks, [&](auto& p) { return p.first == id; });
  g.sinkCount.store(static_cast<int>(g.sinks.size()));
}

void FlushForTest() {
  auto logger = currentLogger();
  if (logger) logger->Flush();
}

}  // namespace quillon::log
