#include "agent/cache/buffer_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "agent/cache/file_state.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/thread_annotations.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"

namespace agent::cache {

namespace log = quillon::log;

std::atomic<int64_t>& storeTimeStamp = ProcessBufferState().stamp;

common::Error pathError(const std::string& op, const std::string& path, int err) {
  return common::ErrnoError(op, path, err);
}

common::Result<int64_t> parseFileNumber(const std::string& name) {
  size_t i = (!name.empty() && (name[0] == '+' || name[0] == '-')) ? 1 : 0;
  bool digits = i < name.size();
  for (size_t j = i; j < name.size(); ++j) {
    if (name[j] < '0' || name[j] > '9') digits = false;
  }
  if (!digits) return common::Error("strconv.ParseInt: parsing \"" + name + "\": invalid syntax");
  // The digits alone, so that a second sign ("+-1") is never taken.
  int64_t v = 0;
  bool negative = name[0] == '-';
  for (size_t j = i; j < name.size(); ++j) {
    int d = name[j] - '0';
    if (!negative && v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return common::Error("strconv.ParseInt: parsing \"" + name + "\": value out of range");
    }
    if (negative && v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return common::Error("strconv.ParseInt: parsing \"" + name + "\": value out of range");
    }
    v = negative ? v * 10 - d : v * 10 + d;
  }
  return v;
}

common::Result<std::vector<std::string>> listDir(const std::string& dir) {
  return common::file::ListDir(dir);
}

// Buffer directories are the agent's own: 0750, files 0640. The lines may
// hold what a collector read from the host, for the agent's group at most.
common::Error makeDirAll(const std::string& dir) { return common::file::MakeDirAll(dir, 0750); }

std::string irregularKind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return "";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (S_ISFIFO(st.st_mode)) return "named pipe";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "special file";
}

namespace {

// The entries logged as no buffer files, by directory and name, with the
// inode they had: a new entry in the same place is logged again. A leaf
// lock: nothing is called while it is held.
struct IrregularLog {
  common::Mutex mu;
  std::map<std::string, std::map<std::string, ino_t>> seen AGENT_GUARDED_BY(mu);
};

IrregularLog& irregularLog() {
  static IrregularLog& l = *new IrregularLog();
  return l;
}

// The directory and the name of a path ("" and the path when it has no "/").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void logIrregularOnce(const char* tag, const std::string& dir, const std::string& name,
                      const struct stat& st) {
  {
    IrregularLog& l = irregularLog();
    common::MutexLock lock(l.mu);
    auto [it, added] = l.seen[dir].try_emplace(name, st.st_ino);
    if (!added && it->second == st.st_ino) return;
    it->second = st.st_ino;
  }
  log::ERRORF("%s Skip %s: %s, not a buffer file\n", tag, dir + "/" + name, irregularKind(st));
}

void pruneIrregular(const std::string& dir, const std::vector<std::string>& listed) {
  IrregularLog& l = irregularLog();
  common::MutexLock lock(l.mu);
  auto d = l.seen.find(dir);
  if (d == l.seen.end()) return;
  std::map<std::string, ino_t> kept;
  for (const std::string& name : listed) {
    auto it = d->second.find(name);
    if (it != d->second.end()) kept.insert(*it);
  }
  if (kept.empty()) {
    l.seen.erase(d);
  } else {
    d->second = std::move(kept);
  }
}

BufferOpen openBufferFile(const std::string& path, int flags) {
  BufferOpen out;
  // Looked at first, so that a pipe, a device or a link is not even opened
  // (opening a device can have effects of its own).
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    out.irregular = irregularKind(st);
    if (!out.irregular.empty()) return out;
  }
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
  if (fd < 0) {
    int err = errno;
    // Swapped for another kind of entry meanwhile (a link gives ELOOP, a
    // directory EISDIR, a socket ENXIO).
    if (::lstat(path.c_str(), &st) == 0) out.irregular = irregularKind(st);
    if (out.irregular.empty()) out.err = pathError("open", path, err);
    return out;
  }
  if (::fstat(fd, &st) != 0) {
    out.err = pathError("stat", path, errno);
    ::close(fd);
    return out;
  }
  out.irregular = irregularKind(st);
  if (!out.irregular.empty()) {
    ::close(fd);
    return out;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    out.err = pathError("fcntl", path, errno);
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

common::Error CreateFile(const std::string& file_name) {
  BufferOpen f = openBufferFile(file_name, O_WRONLY | O_CREAT);
  if (!f.irregular.empty()) {
    return common::Error("open " + file_name + ": " + f.irregular + ", not a buffer file");
  }
  if (!f.err.ok()) return f.err;
  ::close(f.fd);
  return {};
}

std::string makeNextFreeFile(const std::string& dir, int64_t from, const char* tag) {
  return makeNextFreeFile(ProcessBufferState(), dir, from, tag);
}

std::string makeNextFreeFile(BufferState& state, const std::string& dir, int64_t from,
                             const char* tag) {
  // Every name taken is an entry of the directory, so the search ends; the
  // bound only keeps a directory crowded with odd entries from stalling the
  // batcher.
  constexpr int64_t kMaxTries = 1000;
  for (int64_t n = from; n < from + kMaxTries; ++n) {
    std::string name = std::to_string(n);
    std::string path = dir + "/" + name;
    int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0640);
    if (fd >= 0) {
      ::close(fd);
      state.stamp.store(n);
      return name;
    }
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && !irregularKind(st).empty()) {
        logIrregularOnce(tag, dir, name, st);
      }
      continue;
    }
    log::ERRORF("%s Create file %s err: %v\n", tag, path, pathError("open", path, err));
    return "";
  }
  log::ERRORF("%s Create file %s err: no free name among %d seconds\n", tag,
              dir + "/" + std::to_string(from), kMaxTries);
  return "";
}

std::string getDataFileName(const std::string& dataDir) {
  return getDataFileName(ProcessBufferState(), dataDir);
}

std::string getDataFileName(BufferState& state, const std::string& dataDir) {
  int64_t nowTime = common::UnixNow();
  if (dataDir.empty()) {
    log::ERROR("[cache][getDataFileName] empty buffer directory: no file in the root directory");
    return "";
  }
  if (!PathExists(dataDir)) {
    if (common::Error err = makeDirAll(dataDir); !err.ok()) {
      log::ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dataDir, err);
      return "";
    }
  }
  auto names = listDir(dataDir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: %v\n", names.error());
    return "";
  }
  bool found = false;
  int64_t newest = 0;
  for (const std::string& name : *names) {
    auto n = parseFileNumber(name);
    if (!n.ok()) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", name, n.error());
      continue;
    }
    struct stat st;
    if (::lstat((dataDir + "/" + name).c_str(), &st) != 0) continue;  // gone meanwhile
    if (!irregularKind(st).empty()) {
      logIrregularOnce("[cache][getDataFileName]", dataDir, name, st);
      continue;
    }
    if (!found || *n > newest) newest = *n;
    found = true;
  }
  int64_t splitTime =
      config::Read([](const config::GlobalConfig& c) { return c.Resender.Splittime; });
  if (found && nowTime - newest <= splitTime) return std::to_string(newest);

  // A new file by the current second, or by the next second whose name is
  // free when an entry of another kind holds it.
  return makeNextFreeFile(state, dataDir, nowTime, "[cache][getDataFileName]");
}

namespace {

// An append-only file with a write buffer of 4096 bytes. After the first
// failed write every later write fails with the same error, as nothing that
// follows a lost piece may land in the file out of order.
class BufferedAppender {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit BufferedAppender(int fd) : fd_(fd) { buf_.reserve(2 * kBufferSize); }

  std::string& buffer() { return buf_; }

  // Writes the buffer out when it is full.
  common::Error Commit() {
    if (buf_.size() < kBufferSize) return err_;
    return Flush();
  }

  common::Error Flush() {
    if (err_.ok() && !buf_.empty()) {
      const char* p = buf_.data();
      size_t left = buf_.size();
      while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err_ = common::Error(std::string("write: ") +
                               (n < 0 ? common::ErrnoText(errno) : "short write"));
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    buf_.clear();
    return err_;
  }

 private:
  int fd_;
  std::string buf_;
  common::Error err_;
};

bool endsWithLineEnd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

}  // namespace

StoreOutcome StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& pbArr) {
  return StoreThroughBuff(ProcessBufferState(), path, pbArr);
}

StoreOutcome StoreThroughBuff(BufferState& state, const std::string& path,
                              const std::vector<MetricValue>& pbArr) {
  size_t slash = path.find_last_of('/');
  if (slash == 0) {
    // The path of an empty buffer directory: no replay reads the root
    // directory, and the agent has no business writing there.
    log::ERRORF("[cache][storeThroughBuff] %s is in the root directory, %d values dropped\n", path,
                pbArr.size());
    return StoreOutcome::kFailed;
  }
  auto [dirPart, name] = splitPath(path);
  if (!name.empty()) ModifyFileState(state.registry, name, Lock);

  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (!PathExists(dir)) {
      if (common::Error err = makeDirAll(dir); !err.ok()) {
        log::ERRORF("[cache][storeThroughBuff] Create directory: %s, err: %v\n", dir, err);
      }
    }
  }

  StoreOutcome outcome = StoreOutcome::kStored;
  BufferOpen f = openBufferFile(path, O_RDWR | O_APPEND | O_CREAT);
  int fd = f.fd;
  if (!f.irregular.empty()) {
    outcome = StoreOutcome::kNotRegular;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
      logIrregularOnce("[cache][storeThroughBuff]", dirPart, name, st);
  } else if (fd < 0) {
    outcome = StoreOutcome::kFailed;
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", f.err);
  } else {
    BufferedAppender out(fd);
    if (!endsWithLineEnd(fd)) out.buffer().push_back('\n');
    bool writeFailed = false;
    for (const MetricValue& v : pbArr) {
      common::Error err = message::tessal3::AppendJson(v, &out.buffer());
      if (err.ok()) {
        out.buffer().push_back('\n');
        err = out.Commit();
        if (!err.ok()) writeFailed = true;
      }
      if (!err.ok()) {
        log::ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", v.ShortDebugString(),
                    err);
      }
    }
    // The tail of the batch is still in the buffer: a failure here loses it
    // as surely as one above (once logged there, the same error repeats).
    if (common::Error err = out.Flush(); !err.ok() && !writeFailed) {
      log::ERRORF("[cache][storeThroughBuff] Write data to %s error: %v\n", path, err);
    }
    ::close(fd);
  }

  if (!name.empty()) ModifyFileState(state.registry, name, UnLock);
  return outcome;
}

}  // namespace agent::cache
