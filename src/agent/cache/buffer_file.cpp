#include "agent/cache/buffer_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "agent/cache/file_state.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "message/tessal3/json.h"
#include "quillon/log/log.h"

namespace agent::cache {

namespace log = quillon::log;

std::atomic<int64_t> storeTimeStamp{0};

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

common::Error CreateFile(const std::string& file_name) {
  int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return pathError("open", file_name, errno);
  ::close(fd);
  return {};
}

std::string getDataFileName(const std::string& dataDir) {
  int64_t nowTime = common::UnixNow();
  std::string candidate = std::to_string(nowTime);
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
    if (!found || *n > newest) newest = *n;
    found = true;
  }
  int64_t splitTime =
      config::Read([](const config::GlobalConfig& c) { return c.Resender.Splittime; });
  if (found && nowTime - newest <= splitTime) return std::to_string(newest);

  std::string path = dataDir + "/" + candidate;
  if (common::Error err = CreateFile(path); !err.ok()) {
    log::ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, err);
    return "";
  }
  storeTimeStamp.store(nowTime);
  return candidate;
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

void StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& pbArr) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty()) ModifyFileState(name, Lock);

  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (!PathExists(dir)) {
      if (common::Error err = makeDirAll(dir); !err.ok()) {
        log::ERRORF("[cache][storeThroughBuff] Create directory: %s, err: %v\n", dir, err);
      }
    }
  }

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n",
                pathError("open", path, errno));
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

  if (!name.empty()) ModifyFileState(name, UnLock);
}

}  // namespace agent::cache
