#include "agent/cache/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

void Replayer::Pass() {
  std::vector<int64_t> files = settledFiles();
  if (files.empty()) return;
  LatestFileName_ = files.back();
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!ReadThroughBuff(dataDir_ + "/" + std::to_string(*it))) return;
  }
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

// The reading of a buffer file: its bytes split into lines at "\n".
class BufferLines {
 public:
  enum class Read { kEnd, kStopped, kFailed };

  BufferLines(int fd, const std::string& path) : fd_(fd), path_(path), buf_(64 * 1024) {}

  // Reads to the end of the file as it is now, calling onLine(line) for each
  // whole line, until onLine gives false (kStopped) or a read fails
  // (kFailed, logged).
  template <class F>
  Read ReadToEnd(F&& onLine) {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        log::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n",
                    pathError("read", path_, errno));
        return Read::kFailed;
      }
      if (n == 0) return Read::kEnd;
      bytesRead_ += n;
      const char* p = buf_.data();
      const char* end = p + n;
      // An append after a line that had no end begins with the missing end.
      if (tailTaken_) {
        tailTaken_ = false;
        if (*p == '\n') ++p;
      }
      while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
          pending_.append(p, end);
          break;
        }
        bool ok;
        if (pending_.empty()) {
          ok = onLine(std::string_view(p, static_cast<size_t>(nl - p)));
        } else {
          pending_.append(p, nl);
          ok = onLine(std::string_view(pending_));
          pending_.clear();
        }
        if (!ok) return Read::kStopped;
        p = nl + 1;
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

 private:
  const int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  std::string pending_;  // the bytes of a line whose end has not been read yet
  off_t bytesRead_ = 0;
  bool tailTaken_ = false;  // a last line without "\n" was taken as a line
};

// The decoding of one line into `into`; a line that does not decode is
// counted and logged, and false.
bool decodeLine(std::string_view line, MetricValue* into) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (common::Error err = message::tessal3::FromJson(line, into); !err.ok()) {
    UnmarshalFailedNum.fetch_add(1);
    log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line,
                err.message());
    return false;
  }
  return true;
}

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
// one batch to the next; `filled` of them hold the current batch.
class Replayer::Batch {
 public:
  Batch() : values_(fillDataPackageSize) {}

  // The message the next value is decoded into.
  MetricValue* Slot() { return &values_[filled_]; }
  // Takes the value decoded into Slot(); true when the batch is full.
  bool Add() { return ++filled_ >= fillDataPackageSize; }
  size_t Filled() const { return filled_; }

  // The current batch (as the vector that is sent), then emptied.
  template <class F>
  bool SendAndEmpty(F&& send) {
    values_.resize(filled_);
    bool ok = send(values_);
    values_.resize(fillDataPackageSize);
    filled_ = 0;
    return ok;
  }

 private:
  std::vector<MetricValue> values_;
  size_t filled_ = 0;
};

bool Replayer::deliver(Batch& batch) {
  return batch.SendAndEmpty([this](const std::vector<MetricValue>& values) {
    return sendData(sender_, values, direct_) || persistentSend(values, waitTime);
  });
}

bool Replayer::ReadThroughBuff(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  std::unique_ptr<OpenedBuffer> file = openForReplay(dir, name, path);
  if (!file) return false;

  Batch batch;
  // False when a full batch could not be delivered.
  auto onLine = [&](std::string_view line) {
    if (!decodeLine(line, batch.Slot())) return true;
    if (!batch.Add()) return true;
    if (!deliver(batch)) return false;
    common::SleepFor(std::chrono::seconds(common::RandInt(waitTime)));
    return true;
  };

  BufferLines lines(file->fd(), path);
  bool firstEnd = true;
  int removeErr = 0;
  for (;;) {
    if (lines.ReadToEnd(onLine) != BufferLines::Read::kEnd) return false;
    // The end of the file as it is now. It is the file's end only while no
    // append runs and nothing was added since the read; that is checked with
    // the file's entry locked, before the bytes after the last "\n" are
    // taken as its last line and again right before the removal.
    if (notAtEnd(lookAtEnd(registry_, name, path, *file, lines.BytesRead(), false, &removeErr))) {
      continue;
    }
    if (std::string last; lines.TakeTail(&last) && !onLine(std::string_view(last))) return false;
    // The values left are sent at the first end even when there are none,
    // and at a later end (the file grew meanwhile) only when there are some.
    if (firstEnd || batch.Filled() > 0) {
      firstEnd = false;
      if (!deliver(batch)) return false;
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
