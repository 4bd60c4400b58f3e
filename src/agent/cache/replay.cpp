#include "agent/cache/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/cache/buffer_file.h"
#include "agent/cache/counters.h"
#include "agent/cache/file_state.h"
#include "agent/cache/sender.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "common/base/thread.h"
#include "common/base/thread_annotations.h"
#include "common/base/timer_queue.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"

namespace agent::cache {

namespace log = quillon::log;

BufferListing listBuffer(FileStateRegistry& registry, int64_t nowTime, const std::string& dataDir) {
  BufferListing out;
  if (!PathExists(dataDir)) return out;
  auto names = listDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.error());
    return out;
  }
  out.listed = true;
  out.names = std::move(*names);
  // Plain variables, not a structured binding: the lambda below captures
  // them, which clang 14 does not allow for bindings.
  int64_t splitTime = 0;
  int64_t retentionTime = 0;
  config::Read([&](const config::GlobalConfig& c) {
    splitTime = c.Resender.Splittime;
    retentionTime = c.Resender.Retentiontime;
  });
  using Kind = BufferListing::Kind;
  for (const std::string& name : out.names) {
    auto n = parseFileNumber(name);
    if (!n.ok()) {
      out.entries.push_back({Kind::kInvalidName, name, n.error(), {}});
      continue;
    }
    int64_t age = nowTime - *n;
    // Only buffer files are replayed or removed; a pipe, a device, a
    // directory or a link of that name is left where it is.
    struct stat st;
    if (::lstat((dataDir + "/" + name).c_str(), &st) != 0) continue;  // gone meanwhile
    if (!irregularKind(st).empty()) {
      out.entries.push_back({Kind::kIrregular, name, {}, st});
      continue;
    }
    if (age > retentionTime) {
      out.entries.push_back({Kind::kExpired, name, {}, st});
      continue;
    }
    // The state is read with the entry locked: an append cannot begin
    // between the check and the listing.
    bool replayable = WithFileState(registry, name, [&](FileStateLock& e) AGENT_REQUIRES(e.mu) {
      return !e.IsWriting.ToBool() && age > splitTime;
    });
    if (replayable) out.replayable.push_back(*n);
  }
  std::sort(out.replayable.begin(), out.replayable.end());
  return out;
}

void settleListing(FileStateRegistry& registry, const std::string& dataDir,
                   const BufferListing& listing) {
  if (!listing.listed) return;
  using Kind = BufferListing::Kind;
  for (const BufferListing::Entry& entry : listing.entries) {
    switch (entry.kind) {
      case Kind::kInvalidName:
        log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", entry.name,
                    entry.error);
        break;
      case Kind::kIrregular:
        logIrregularOnce("[cache][getFileNameArr]", dataDir, entry.name, entry.st);
        break;
      case Kind::kExpired: {
        const std::string path = dataDir + "/" + entry.name;
        // The state is read and acted on with the entry locked: an append
        // cannot begin between the check and the removal.
        int removeErr = 0;
        bool failed =
            WithFileState(registry, entry.name, [&](FileStateLock& e) AGENT_REQUIRES(e.mu) {
              if (e.IsWriting.ToBool()) return false;
              // Looked at again right before the removal: the entry may have
              // been replaced since.
              struct stat now;
              if (::lstat(path.c_str(), &now) != 0 || now.st_ino != entry.st.st_ino ||
                  now.st_dev != entry.st.st_dev || !irregularKind(now).empty()) {
                return false;
              }
              if (::unlink(path.c_str()) == 0) return false;
              removeErr = errno;
              return true;
            });
        if (failed) {
          log::ERRORF("[cache][getFileNameArr]  remove file err: %v\n",
                      pathError("remove", path, removeErr));
        }
        break;
      }
    }
  }
  pruneIrregular(dataDir, listing.names);
}

std::vector<int64_t> getFileNameArr(FileStateRegistry& registry, int64_t nowTime,
                                    const std::string& dataDir) {
  BufferListing listing = listBuffer(registry, nowTime, dataDir);
  settleListing(registry, dataDir, listing);
  return std::move(listing.replayable);
}

std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  return getFileNameArr(FileStateMap(), nowTime, dataDir);
}

bool sendData(Sender& sender, const std::vector<MetricValue>& value, const std::string& direct) {
  bool gray = direct == "gray";
  for (int attempt = 0; attempt < 3; ++attempt) {
    PauseBeforeAttempt(attempt, gray ? TransferGrayRetryNum : TransferRetryNum);
    common::Error err = gray ? sender.UpdateGray(value) : sender.Update(value, attempt);
    if (err.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
                direct);
  }
  return false;
}

bool sendData(const std::vector<MetricValue>& value, const std::string& direct) {
  return sendData(DefaultSender(), value, direct);
}

Replayer::Replayer(std::string dataDir, ReplaySide side, Sender& sender,
                   FileStateRegistry& registry)
    : dataDir_(std::move(dataDir)),
      side_(side),
      direct_(side == ReplaySide::kGray ? "gray" : ""),
      sender_(sender),
      registry_(registry) {}

Replayer::Replayer(std::string dataDir, ReplaySide side)
    : Replayer(std::move(dataDir), side, DefaultSender(), FileStateMap()) {}

std::vector<int64_t> Replayer::settledFiles() {
  BufferListing listing = listBuffer(registry_, common::UnixNow(), dataDir_);
  // The expired files are removed here, before anything is replayed.
  settleListing(registry_, dataDir_, listing);
  return std::move(listing.replayable);
}

bool Replayer::newerFileIn(const std::vector<int64_t>& files) const {
  return !files.empty() && files.back() != LatestFileName_;
}

bool Replayer::persistentSend(const std::vector<MetricValue>& mvs, int64_t waitSeconds) {
  for (;;) {
    // The listing is settled (expired files removed) before the look for a
    // newer file, at every round of the retry.
    std::vector<int64_t> files = settledFiles();
    if (newerFileIn(files)) return false;
    common::SleepFor(std::chrono::seconds(common::RandInt(waitSeconds)));
    if (sendData(sender_, mvs, direct_)) return true;
  }
}

namespace {

// One buffer file opened for its replay; closed with the object.
class OpenedBuffer {
 public:
  OpenedBuffer(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~OpenedBuffer() { ::close(fd_); }
  OpenedBuffer(const OpenedBuffer&) = delete;
  OpenedBuffer& operator=(const OpenedBuffer&) = delete;

  int fd() const { return fd_; }
  // What the file was when opened, so that only this very file is removed.
  const struct stat& opened() const { return st_; }

 private:
  int fd_;
  struct stat st_;
};

// Opens `path` for its replay: never through a link, and never waiting on a
// pipe or a device. Nothing (logged) when it is no buffer file or cannot be
// opened.
std::unique_ptr<OpenedBuffer> openForReplay(const std::string& dir, const std::string& name,
                                            const std::string& path) {
  BufferOpen f = openBufferFile(path, O_RDWR);
  if (!f.irregular.empty()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
      logIrregularOnce("[cache][ReadThroughBuff]", dir, name, st);
    return nullptr;
  }
  if (f.fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", f.err);
    return nullptr;
  }
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) {
    const int err = errno;
    ::close(f.fd);
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", common::ErrnoError("fstat", path, err));
    return nullptr;
  }
  return std::make_unique<OpenedBuffer>(f.fd, opened);
}

// The reading of a buffer file: its bytes split into lines at "\n", handed
// out one at a time, so that the reading can stop after any line and go on
// from there later (on another thread, too).
class BufferLines {
 public:
  enum class Next { kLine, kEnd, kFailed };

  explicit BufferLines(int fd) : fd_(fd), buf_(64 * 1024) {}

  // The next whole line of the file as it is now, in `*line` (valid until
  // the next call); kEnd at the end of what the file holds now; kFailed when
  // a read fails (ReadErrno() says why).
  Next Line(std::string_view* line) {
    for (;;) {
      if (p_ < end_) {
        const char* nl =
            static_cast<const char*>(std::memchr(p_, '\n', static_cast<size_t>(end_ - p_)));
        if (nl == nullptr) {
          pending_.append(p_, end_);
          p_ = end_;
        } else {
          if (pending_.empty()) {
            *line = std::string_view(p_, static_cast<size_t>(nl - p_));
          } else {
            pending_.append(p_, nl);
            joined_.swap(pending_);
            pending_.clear();
            *line = joined_;
          }
          p_ = nl + 1;
          return Next::kLine;
        }
      }
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        readErrno_ = errno;
        return Next::kFailed;
      }
      if (n == 0) return Next::kEnd;
      bytesRead_ += n;
      p_ = buf_.data();
      end_ = p_ + n;
      // An append after a line that had no end begins with the missing end.
      if (tailTaken_) {
        tailTaken_ = false;
        if (*p_ == '\n') ++p_;
      }
    }
  }

  // At the file's end: hands the bytes after the last "\n" over as its last
  // line; false when there are none.
  bool TakeTail(std::string* last) {
    if (pending_.empty()) return false;
    *last = std::move(pending_);
    pending_.clear();
    tailTaken_ = true;
    return true;
  }

  off_t BytesRead() const { return bytesRead_; }
  int ReadErrno() const { return readErrno_; }

 private:
  const int fd_;
  std::vector<char> buf_;
  const char* p_ = nullptr;  // the bytes of buf_ not yet handed out: [p_, end_)
  const char* end_ = nullptr;
  std::string pending_;  // the bytes of a line whose end has not been read yet
  std::string joined_;   // the last line handed out, when it spanned two reads
  off_t bytesRead_ = 0;
  int readErrno_ = 0;
  bool tailTaken_ = false;  // a last line without "\n" was taken as a line
};

// Counts and logs a line that does not decode.
void tellUndecoded(std::string_view line, const std::string& why) {
  UnmarshalFailedNum.fetch_add(1);
  log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line, why);
}

// The decoding of one line into `into` (one "\r" before its end dropped); a
// line that does not decode goes to undecoded(line, why), and gives false.
template <class F>
bool decodeLine(std::string_view line, MetricValue* into, F&& undecoded) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (common::Error err = message::tessal3::FromJson(line, into); !err.ok()) {
    undecoded(line, err.message());
    return false;
  }
  return true;
}

// The lines that did not decode in a batch decoded ahead of its turn. They
// are counted and logged when the batch's turn comes, in their order, so
// that the log and the counter read as if the batch had been decoded then;
// a batch whose turn never comes takes them along.
class HeldUndecoded {
 public:
  // Past this much held text the decoding ahead stops and waits for its turn.
  static constexpr size_t kLimit = 1 << 20;

  bool Full() const { return bytes_ >= kLimit; }
  void Hold(std::string_view line, const std::string& why) {
    held_.push_back({std::string(line), why});
    bytes_ += sizeof(Line) + line.size() + why.size();
  }
  // The batch's turn has come.
  void Tell() {
    for (const Line& l : held_) tellUndecoded(l.line, l.why);
    Drop();
  }
  // The batch's turn will never come.
  void Drop() {
    held_.clear();
    bytes_ = 0;
  }

 private:
  struct Line {
    std::string line;
    std::string why;
  };
  std::vector<Line> held_;
  size_t bytes_ = 0;
};

// A thread that runs its owner's jobs one at a time: the reading and
// decoding of a replay's next batch while the replay sends the current one.
// The thread starts with the first job and ends once the owner is gone. The
// owner waits for each job's end (Wait) before it starts the next or touches
// what the job uses; going, it waits for the job that runs.
class JobThread {
 public:
  explicit JobThread(std::string name) : name_(std::move(name)) {}
  ~JobThread() {
    if (!state_) return;
    state_->WaitIdle();
    state_->Quit();
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Starts `job` on the thread.
  void Start(std::function<void()> job) {
    if (!state_) {
      state_ = std::make_shared<State>();
      common::StartThread(name_, [state = state_] { state->Serve(); });
    }
    state_->Post(std::move(job));
  }

  // Returns once the job started last has ended.
  void Wait() { state_->WaitIdle(); }

 private:
  // Shared with the thread, which may end after the owner.
  class State {
   public:
    void Post(std::function<void()> job) AGENT_EXCLUDES(mu_) {
      {
        common::MutexLock lock(mu_);
        job_ = std::move(job);
        busy_ = true;
      }
      cv_.notify_all();
    }
    void WaitIdle() AGENT_EXCLUDES(mu_) {
      common::UniqueLock lock(mu_);
      cv_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return !busy_; });
    }
    void Quit() AGENT_EXCLUDES(mu_) {
      {
        common::MutexLock lock(mu_);
        quit_ = true;
      }
      cv_.notify_all();
    }
    // The thread's loop.
    void Serve() AGENT_EXCLUDES(mu_) {
      common::UniqueLock lock(mu_);
      for (;;) {
        cv_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return quit_ || job_ != nullptr; });
        if (job_ == nullptr) return;
        std::function<void()> job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        busy_ = false;
        cv_.notify_all();
      }
    }

   private:
    common::Mutex mu_;
    std::condition_variable cv_;
    std::function<void()> job_ AGENT_GUARDED_BY(mu_);
    bool busy_ AGENT_GUARDED_BY(mu_) = false;
    bool quit_ AGENT_GUARDED_BY(mu_) = false;
  };

  const std::string name_;
  std::shared_ptr<State> state_;
};

// The end of a buffer file as it is now, looked at with the file's entry
// locked.
enum class FileEnd { kEnd, kWriting, kGrown, kRemoved, kRemoveFailed };

// kEnd when no append runs and nothing was added after `bytesRead`; with
// `remove`, the file is then removed (kRemoved, or kRemoveFailed with
// `*removeErr`) unless what bears its name is no longer the file opened.
FileEnd lookAtEnd(FileStateRegistry& registry, const std::string& name, const std::string& path,
                  const OpenedBuffer& file, off_t bytesRead, bool remove, int* removeErr) {
  return WithFileState(registry, name, [&](FileStateLock& e) AGENT_REQUIRES(e.mu) {
    if (e.IsWriting.ToBool()) return FileEnd::kWriting;
    struct stat st;
    if (::fstat(file.fd(), &st) == 0 && st.st_size > bytesRead) return FileEnd::kGrown;
    if (!remove) return FileEnd::kEnd;
    // What bears the name now is no longer the file that was read (it was
    // replaced meanwhile): that is not ours to remove.
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0) {
      if (errno == ENOENT) return FileEnd::kRemoved;
      *removeErr = errno;
      return FileEnd::kRemoveFailed;
    }
    if (now.st_ino != file.opened().st_ino || now.st_dev != file.opened().st_dev) {
      return FileEnd::kRemoved;
    }
    if (::unlink(path.c_str()) == 0) return FileEnd::kRemoved;
    *removeErr = errno;
    return FileEnd::kRemoveFailed;
  });
}

// True (after a moment's wait while an append runs, which ends within
// moments) when the file is not at its end yet.
bool notAtEnd(FileEnd end) {
  if (end == FileEnd::kWriting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return end == FileEnd::kWriting || end == FileEnd::kGrown;
}

}  // namespace

// The batching of a replay: the values of one batch. Its messages are
// decoded into again and again, so that their texts keep their storage from
// one batch (and file) to the next; `filled` of them hold the current batch.
class Replayer::Batch {
 public:
  // Where the filling of a batch stopped.
  enum class Fill {
    kFull,
    kEnd,     // at the end of the file as it is now
    kFailed,  // at a failed read
    kHeld,    // early, with its undecoded lines held or told to stop
  };

  Batch() : values_(fillDataPackageSize) {}

  // The message the next value is decoded into.
  MetricValue* Slot() { return &values_[filled_]; }
  // Takes the value decoded into Slot(); true when the batch is full.
  bool Add() { return ++filled_ >= fillDataPackageSize; }
  size_t Filled() const { return filled_; }

  // Decodes the next lines of `lines` into the batch until it is full, at
  // the end of the file as it is now, or at a failed read. The lines that do
  // not decode are told at once; with `held` (the decoding ahead of the
  // batch's turn) they are kept there instead, and the filling stops early
  // once `held` is full or `*stop` is set.
  Fill FillFrom(BufferLines& lines, HeldUndecoded* held = nullptr,
                const std::atomic<bool>* stop = nullptr) {
    auto hold = [held](std::string_view line, const std::string& why) { held->Hold(line, why); };
    while (filled_ < fillDataPackageSize) {
      if (held != nullptr && (held->Full() || stop->load(std::memory_order_relaxed))) {
        return Fill::kHeld;
      }
      std::string_view line;
      switch (lines.Line(&line)) {
        case BufferLines::Next::kLine:
          break;
        case BufferLines::Next::kEnd:
          return Fill::kEnd;
        case BufferLines::Next::kFailed:
          return Fill::kFailed;
      }
      if (held == nullptr ? decodeLine(line, Slot(), tellUndecoded)
                          : decodeLine(line, Slot(), hold)) {
        ++filled_;
      }
    }
    return Fill::kFull;
  }

  // The current batch (as the vector that is sent), then emptied. The
  // messages after it are set aside meanwhile, moved whole, so that they
  // keep their storage too.
  template <class F>
  bool SendAndEmpty(F&& send) {
    for (size_t i = filled_; i < values_.size(); ++i) spare_.push_back(std::move(values_[i]));
    values_.resize(filled_);
    bool ok = send(values_);
    for (MetricValue& m : spare_) values_.push_back(std::move(m));
    spare_.clear();
    filled_ = 0;
    return ok;
  }

  // Empties the batch unsent (what a given-up file left in it).
  void Drop() { filled_ = 0; }

 private:
  std::vector<MetricValue> values_;
  std::vector<MetricValue> spare_;
  size_t filled_ = 0;
};

class Replayer::Decoding {
 public:
  explicit Decoding(ReplaySide side)
      : ahead(side == ReplaySide::kGray ? "replay-gray-dec" : "replay-decode") {}

  // At the first line of a file. A file delivered whole leaves both batches
  // empty and nothing held, and a pass ends at the first file that is not;
  // this only makes sure.
  void Begin() {
    batch->Drop();
    if (next) next->Drop();
    held.Drop();
  }

  std::unique_ptr<Batch> batch = std::make_unique<Batch>();  // the current batch
  // The next one, decoded ahead while the current one is sent (made with the
  // first full batch), what its decoding held back, and where it stopped.
  std::unique_ptr<Batch> next;
  HeldUndecoded held;
  std::atomic<bool> stop{false};
  Batch::Fill nextEnd = Batch::Fill::kEnd;
  // Declared after what its job uses, which it outlives by waiting.
  JobThread ahead;
};

bool Replayer::deliver(Batch& batch) {
  return batch.SendAndEmpty([this](const std::vector<MetricValue>& values) {
    return sendData(sender_, values, direct_) || persistentSend(values, waitTime);
  });
}

void Replayer::Pass() {
  std::vector<int64_t> files = settledFiles();
  if (files.empty()) return;
  LatestFileName_ = files.back();
  Decoding decoding(side_);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!readThrough(dataDir_ + "/" + std::to_string(*it), decoding)) return;
  }
}

bool Replayer::ReadThroughBuff(const std::string& path) {
  Decoding decoding(side_);
  return readThrough(path, decoding);
}

bool Replayer::readThrough(const std::string& path, Decoding& decoding) {
  size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  std::unique_ptr<OpenedBuffer> file = openForReplay(dir, name, path);
  if (!file) return false;

  using Fill = Batch::Fill;
  BufferLines lines(file->fd());
  decoding.Begin();
  // While a full batch is sent, the lines after it are read and decoded into
  // the next one on the decoding's thread. That reading changes nothing that
  // anyone else sees: what it logs and counts waits for the next batch's
  // turn, and the file's end is looked at (and the file removed) only here,
  // after it.
  std::unique_ptr<Batch>& batch = decoding.batch;
  std::unique_ptr<Batch>& next = decoding.next;
  HeldUndecoded& held = decoding.held;
  std::atomic<bool>& stop = decoding.stop;
  Batch::Fill& nextEnd = decoding.nextEnd;
  JobThread& ahead = decoding.ahead;

  auto pause = [] { common::SleepFor(std::chrono::seconds(common::RandInt(waitTime))); };

  // Delivers the full batch while the next one is decoded ahead. False when
  // it was not delivered: what was decoded ahead is dropped untold, as the
  // file is given up. Else, after the pause, the next batch is the current
  // one, its undecoded lines told, and `*end` is where its filling stopped.
  auto deliverAhead = [&](Fill* end) {
    if (!next) next = std::make_unique<Batch>();
    stop.store(false, std::memory_order_relaxed);
    ahead.Start([&] { nextEnd = next->FillFrom(lines, &held, &stop); });
    const bool delivered = deliver(*batch);
    if (delivered) {
      pause();
    } else {
      stop.store(true, std::memory_order_relaxed);
    }
    ahead.Wait();
    if (!delivered) return false;
    std::swap(batch, next);
    held.Tell();
    *end = nextEnd;
    return true;
  };

  // Reads to the end of the file as it is now, delivering each full batch;
  // false when one could not be delivered or a read failed (logged).
  auto readToEnd = [&] {
    Fill end = batch->FillFrom(lines);
    for (;;) {
      switch (end) {
        case Fill::kEnd:
          return true;
        case Fill::kFailed:
          log::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n",
                      pathError("read", path, lines.ReadErrno()));
          return false;
        case Fill::kHeld:
          end = batch->FillFrom(lines);
          break;
        case Fill::kFull:
          if (!deliverAhead(&end)) return false;
          break;
      }
    }
  };

  // The file's last line, which has no "\n"; false when it filled the batch
  // and the batch could not be delivered.
  auto takeLast = [&](std::string_view line) {
    if (!decodeLine(line, batch->Slot(), tellUndecoded) || !batch->Add()) return true;
    if (!deliver(*batch)) return false;
    pause();
    return true;
  };

  bool firstEnd = true;
  int removeErr = 0;
  for (;;) {
    if (!readToEnd()) return false;
    // The end of the file as it is now. It is the file's end only while no
    // append runs and nothing was added since the read; that is checked with
    // the file's entry locked, before the bytes after the last "\n" are
    // taken as its last line and again right before the removal.
    if (notAtEnd(lookAtEnd(registry_, name, path, *file, lines.BytesRead(), false, &removeErr))) {
      continue;
    }
    if (std::string last; lines.TakeTail(&last) && !takeLast(last)) return false;
    // The values left are sent at the first end even when there are none,
    // and at a later end (the file grew meanwhile) only when there are some.
    if (firstEnd || batch->Filled() > 0) {
      firstEnd = false;
      if (!deliver(*batch)) return false;
    }
    FileEnd end = lookAtEnd(registry_, name, path, *file, lines.BytesRead(), true, &removeErr);
    if (notAtEnd(end)) continue;
    if (end == FileEnd::kRemoveFailed) {
      log::ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n",
                  pathError("remove", path, removeErr));
    }
    common::SleepFor(std::chrono::seconds(common::RandInt(waitTime)));
    common::SleepFor(std::chrono::milliseconds(common::RandInt(1000)));
    return true;
  }
}

namespace {

// False when a pass over `dir` would find nothing: the directory is missing,
// or it is empty (what a pass would then forget of the directory's skipped
// entries is forgotten here).
bool mayHoldWork(const std::string& dir) {
  if (!PathExists(dir)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;  // the pass logs why
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  if (!any) pruneIrregular(dir, {});
  return any;
}

// False, logged, for an empty directory.
bool replayDirUsable(const std::string& dataDir, ReplaySide side) {
  if (!dataDir.empty()) return true;
  // Buffer paths would be "/<stamp>" in the root directory, which no replay
  // reads: the batcher drops such batches, and there is nothing to replay.
  log::ERRORF("[cache][FillPointTimmer] %s is empty: undelivered values are dropped\n",
              side == ReplaySide::kGray ? "resend.datadirgray" : "resend.datadir");
  return false;
}

}  // namespace

void StartReplayTask(Replayer* replayer,
                     const std::function<void(std::function<void()>)>& everySecond) {
  const std::string& dataDir = replayer->dataDir();
  const ReplaySide side = replayer->side();
  if (!replayDirUsable(dataDir, side)) return;
  auto* worker = new common::TickWorker(side == ReplaySide::kGray ? "replay-gray" : "replay",
                                        [replayer] { replayer->Pass(); });
  // The check comes with the agent's once-a-second work; a pass begins at
  // the first check at least 1 s after the start and after the end of the
  // last pass. A directory that is missing or empty holds nothing a pass
  // would read, log or remove: it is looked at here and no pass is woken.
  const auto second = std::chrono::seconds(1);
  const auto begin = common::MonotonicNow();
  everySecond([dataDir, worker, second, begin] {
    const auto now = common::MonotonicNow();
    if (worker->Busy() || now - std::max(begin, worker->LastEnd()) < second) return;
    if (mayHoldWork(dataDir)) worker->Tick();
  });
}

void FillPointTimmer(const std::string& dataDir, ReplaySide side,
                     const std::function<void(std::function<void()>)>& everySecond) {
  if (!replayDirUsable(dataDir, side)) return;
  StartReplayTask(new Replayer(dataDir, side), everySecond);
}

}  // namespace agent::cache
