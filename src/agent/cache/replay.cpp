#include "agent/cache/replay.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir) {
  std::vector<int64_t> out;
  if (!PathExists(dataDir)) return out;
  auto names = listDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", names.error());
    return out;
  }
  // Plain variables, not a structured binding: the lambda below captures
  // them, which clang 14 does not allow for bindings.
  int64_t splitTime = 0;
  int64_t retentionTime = 0;
  config::Read([&](const config::GlobalConfig& c) {
    splitTime = c.Resender.Splittime;
    retentionTime = c.Resender.Retentiontime;
  });
  for (const std::string& name : *names) {
    auto n = parseFileNumber(name);
    if (!n.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", name, n.error());
      continue;
    }
    int64_t age = nowTime - *n;
    std::string path = dataDir + "/" + name;
    // Only buffer files are replayed or removed; a pipe, a device, a
    // directory or a link of that name is left where it is.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (!irregularKind(st).empty()) {
      logIrregularOnce("[cache][getFileNameArr]", dataDir, name, st);
      continue;
    }
    // The state is read and acted on with the entry locked: an append cannot
    // begin between the check and the removal or the listing.
    enum class Outcome { kSkip, kKeep, kRemoved, kRemoveFailed };
    int removeErr = 0;
    Outcome o = WithFileState(name, [&](FileStateLock& e) {
      if (e.IsWriting.ToBool()) return Outcome::kSkip;
      if (age > retentionTime) {
        // Looked at again right before the removal: the entry may have been
        // replaced since.
        struct stat now;
        if (::lstat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
            now.st_dev != st.st_dev || !irregularKind(now).empty()) {
          return Outcome::kSkip;
        }
        if (::unlink(path.c_str()) == 0) return Outcome::kRemoved;
        removeErr = errno;
        return Outcome::kRemoveFailed;
      }
      return age > splitTime ? Outcome::kKeep : Outcome::kSkip;
    });
    if (o == Outcome::kKeep) out.push_back(*n);
    if (o == Outcome::kRemoveFailed) {
      log::ERRORF("[cache][getFileNameArr]  remove file err: %v\n",
                  pathError("remove", path, removeErr));
    }
  }
  pruneIrregular(dataDir, *names);
  std::sort(out.begin(), out.end());
  return out;
}

bool sendData(const std::vector<MetricValue>& value, const std::string& direct) {
  bool gray = direct == "gray";
  for (int attempt = 0; attempt < 3; ++attempt) {
    PauseBeforeAttempt(attempt, gray ? TransferGrayRetryNum : TransferRetryNum);
    common::Error err = gray ? SendUpdateGray(value) : SendUpdate(value, attempt);
    if (err.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt,
                direct);
  }
  return false;
}

Replayer::Replayer(std::string dataDir, ReplaySide side)
    : dataDir_(std::move(dataDir)), direct_(side == ReplaySide::kGray ? "gray" : "") {}

void Replayer::Pass() {
  std::vector<int64_t> files = getFileNameArr(common::UnixNow(), dataDir_);
  if (files.empty()) return;
  LatestFileName_ = files.back();
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!ReadThroughBuff(dataDir_ + "/" + std::to_string(*it))) return;
  }
}

bool Replayer::checkLatestFileChange() {
  std::vector<int64_t> files = getFileNameArr(common::UnixNow(), dataDir_);
  return !files.empty() && files.back() != LatestFileName_;
}

bool Replayer::persistentSend(const std::vector<MetricValue>& mvs, int64_t waitSeconds) {
  for (;;) {
    if (checkLatestFileChange()) return false;
    common::SleepFor(std::chrono::seconds(common::RandInt(waitSeconds)));
    if (sendData(mvs, direct_)) return true;
  }
}

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

bool Replayer::ReadThroughBuff(const std::string& path) {
  size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  // Never through a link, and never waiting on a pipe or a device.
  BufferOpen f = openBufferFile(path, O_RDWR);
  if (!f.irregular.empty()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
      logIrregularOnce("[cache][ReadThroughBuff]", dir, name, st);
    return false;
  }
  if (f.fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", f.err);
    return false;
  }
  const int fd = f.fd;
  FdCloser closer(fd);
  // What the file is, so that only this very file is removed at the end.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    log::ERRORF("[cache][ReadThroughBuff]  br err: %v\n", common::ErrnoError("fstat", path, err));
    return false;
  }

  // The batch's messages are decoded into again and again, so that their
  // texts keep their storage from one batch to the next; `filled` of them
  // hold the current batch.
  std::vector<MetricValue> batch(fillDataPackageSize);
  size_t filled = 0;
  auto deliver = [&] {
    batch.resize(filled);
    bool ok = sendData(batch, direct_) || persistentSend(batch, waitTime);
    batch.resize(fillDataPackageSize);
    filled = 0;
    return ok;
  };

  // False when a full batch could not be delivered.
  auto handleLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (common::Error err = message::tessal3::FromJson(line, &batch[filled]); !err.ok()) {
      UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", line,
                  err.message());
      return true;
    }
    if (++filled < fillDataPackageSize) return true;
    if (!deliver()) return false;
    common::SleepFor(std::chrono::seconds(common::RandInt(waitTime)));
    return true;
  };

  std::vector<char> buf(64 * 1024);
  std::string pending;  // the bytes of a line whose end has not been read yet
  off_t bytesRead = 0;
  bool firstEnd = true;
  bool tailTaken = false;  // a last line without "\n" was taken as a line
  // The end of the file as it is now. It is the file's end only while no
  // append runs and nothing was added since the read; that is checked with
  // the file's entry locked, before the bytes after the last "\n" are taken
  // as its last line and again right before the removal.
  enum class State { kEnd, kWriting, kGrown, kRemoved, kRemoveFailed };
  int removeErr = 0;
  auto atEnd = [&](bool remove) {
    return WithFileState(name, [&](FileStateLock& e) {
      if (e.IsWriting.ToBool()) return State::kWriting;
      struct stat st;
      if (::fstat(fd, &st) == 0 && st.st_size > bytesRead) return State::kGrown;
      if (!remove) return State::kEnd;
      // What bears the name now is no longer the file that was read (it was
      // replaced meanwhile): that is not ours to remove.
      struct stat now;
      if (::lstat(path.c_str(), &now) != 0) {
        if (errno == ENOENT) return State::kRemoved;
        removeErr = errno;
        return State::kRemoveFailed;
      }
      if (now.st_ino != opened.st_ino || now.st_dev != opened.st_dev) return State::kRemoved;
      if (::unlink(path.c_str()) == 0) return State::kRemoved;
      removeErr = errno;
      return State::kRemoveFailed;
    });
  };
  auto settle = [](State st) {
    // An append is running; it ends within moments.
    if (st == State::kWriting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      log::ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", pathError("read", path, errno));
      return false;
    }
    if (n > 0) {
      bytesRead += n;
      const char* p = buf.data();
      const char* end = p + n;
      // An append after a line that had no end begins with the missing end.
      if (tailTaken) {
        tailTaken = false;
        if (*p == '\n') ++p;
      }
      while (p < end) {
        const char* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (nl == nullptr) {
          pending.append(p, end);
          break;
        }
        bool ok;
        if (pending.empty()) {
          ok = handleLine(std::string_view(p, static_cast<size_t>(nl - p)));
        } else {
          pending.append(p, nl);
          ok = handleLine(pending);
          pending.clear();
        }
        if (!ok) return false;
        p = nl + 1;
      }
      continue;
    }

    // The end of the file as it is now.
    State state = atEnd(false);
    if (state == State::kWriting || state == State::kGrown) {
      settle(state);
      continue;
    }
    if (!pending.empty()) {
      std::string last = std::move(pending);
      pending.clear();
      tailTaken = true;
      if (!handleLine(last)) return false;
    }
    // The values left are sent at the first end even when there are none,
    // and at a later end (the file grew meanwhile) only when there are some.
    if (firstEnd || filled > 0) {
      firstEnd = false;
      if (!deliver()) return false;
    }
    state = atEnd(true);
    if (state == State::kWriting || state == State::kGrown) {
      settle(state);
      continue;
    }
    if (state == State::kRemoveFailed) {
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

}  // namespace

void FillPointTimmer(const std::string& dataDir, ReplaySide side,
                     const std::function<void(std::function<void()>)>& everySecond) {
  if (dataDir.empty()) {
    // Buffer paths would be "/<stamp>" in the root directory, which no
    // replay reads: the batcher drops such batches, and there is nothing to
    // replay.
    log::ERRORF("[cache][FillPointTimmer] %s is empty: undelivered values are dropped\n",
                side == ReplaySide::kGray ? "resend.datadirgray" : "resend.datadir");
    return;
  }
  auto* replayer = new Replayer(dataDir, side);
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

}  // namespace agent::cache
