/*
 * Reads the Linux proc file system under the host root. It lists process ids, reads and parses
 * each process's stat line, and derives its start time, resident bytes, descriptor count and CPU
 * seconds. Every file is read whole into a string by readFd, because proc files report a size of
 * 0. ProcStatReader keeps one open /proc directory, one path string, one buffer and one field
 * vector across the processes of a pass; if /proc could not be opened, it falls back to the
 * path-based functions. Boot time is cached per host root behind a mutex.
 */
#include "agent/toolkits/sys/proc/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "agent/toolkits/sys/fields.h"
#include "agent/toolkits/sys/proc/meminfo.h"
#include "common/base/error.h"
#include "common/base/hostpath.h"
#include "common/base/number.h"
#include "common/file/dir_lister.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

// With an empty `file`, the result is the process directory itself (as Vanished uses it), with no
// trailing slash.
std::string procPath(int32_t pid, std::string_view file) {
  std::string p = common::HostPath("/proc/");
  p += std::to_string(pid);
  if (!file.empty()) {
    p += '/';
    p += file;
  }
  return p;
}

common::Error pathError(std::string_view op, const std::string& path, int err) {
  return common::Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

// The whole file open as `fd` into `out` (whose capacity is kept for the next
// file); proc files report a size of 0, so it is read to its end. 0, or the
// errno of the failed read.
int readFd(int fd, std::string& out) {
  // Reading starts with at least 4096 bytes of room; a larger buffer left by an earlier file is
  // used as it is.
  if (out.size() < 4096) out.resize(4096);
  size_t len = 0;
  for (;;) {
    // When the buffer is full, its size doubles (4096, then 8192, and so on), so a file of any
    // length is read in a number of reads that grows only logarithmically.
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // Shrinking to the bytes read keeps the capacity, so the next file in the same buffer needs no
  // allocation.
  out.resize(len);
  return 0;
}

// A failed step of reading a file: "open" or "read", and its errno.
struct ReadFailure {
  const char* op;
  int err;
};

// The whole file at `path` (relative to `at`, or AT_FDCWD) into `out`.
std::optional<ReadFailure> readAllAt(int at, const char* path, std::string& out) {
  int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadFailure{"open", errno};
  int err = readFd(fd, out);
  ::close(fd);
  if (err != 0) return ReadFailure{"read", err};
  return std::nullopt;
}

common::Result<std::string> readAll(const std::string& path) {
  std::string out;
  if (auto f = readAllAt(AT_FDCWD, path.c_str(), out)) return pathError(f->op, path, f->err);
  return out;
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
  // The parse succeeds only if the whole text is used and the value fits T: "12x", "" and an int32
  // above 2147483647 all fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

int64_t clockTicks() {
  // The static is computed once, on the first call, in a thread-safe way; if sysconf fails, 100
  // ticks per second are assumed.
  static const int64_t t = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{100};
  }();
  return t;
}

int64_t pageSize() {
  // The static is computed once, on the first call; if sysconf fails, a page of 4096 bytes is
  // assumed.
  static const int64_t p = [] {
    long v = ::sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<int64_t>(v) : int64_t{4096};
  }();
  return p;
}

// The parse of one stat line, split into `f` (a vector that the caller keeps
// for many lines).
common::Result<ProcStatLine> parseProcStat(std::string_view line,
                                           std::vector<std::string_view>& f) {
  // Using the last ")" skips a command name such as "a) b" in "7 (a) b) S 1 ...".
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return common::Error("stat line without \")\"");
  FieldsInto(line.substr(close + 1), f);
  // Fields after the name, counted from the state (field 3 of the line).
  if (f.size() < 22) return common::Error("stat line of " + std::to_string(f.size()) + " fields");
  // f[i] is field i+3 of the line: Ppid f[1]=4, utime f[11]=14, stime f[12]=15, threads f[17]=20,
  // starttime f[19]=22, rss f[21]=24. This is why at least 22 fields are required.
  ProcStatLine st;
  st.State = std::string(f[0]);
  bool ok = parseNumber(f[1], &st.Ppid) && parseNumber(f[11], &st.Utime) &&
            parseNumber(f[12], &st.Stime) && parseNumber(f[17], &st.NumThreads) &&
            parseNumber(f[19], &st.StartTime) && parseNumber(f[21], &st.RssPages);
  if (!ok) return common::Error("stat line with a field that is no number");
  // delayacct_blkio_ticks (field 42) is missing on old kernels.
  if (f.size() > 39 && !parseNumber(f[39], &st.Blkio)) st.Blkio = 0;
  return st;
}

}  // namespace

common::Result<std::vector<int32_t>> Pids() {
  const std::string dir = common::HostPath("/proc");
  const common::file::Fd fd(common::file::OpenDirAt(AT_FDCWD, dir.c_str()));
  // errno still holds the failure of the open here, since nothing else runs between the open and
  // this check.
  if (fd.get() < 0) return pathError("open", dir, errno);
  std::vector<int32_t> pids;
  common::file::DirLister lister;
  int err = lister.Each(fd.get(), [&pids](std::string_view name) {
    int32_t pid = 0;
    // isDecimal drops names such as "self" and "sys"; parseNumber then drops digit strings that
    // overflow int32.
    if (isDecimal(name) && parseNumber(name, &pid)) pids.push_back(pid);
  });
  if (err != 0) return pathError("readdirent", dir, err);
  // The pids come out ascending, whatever order the directory listing gave.
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool Vanished(int32_t pid) {
  // Only ENOENT counts as vanished. A stat that succeeds, or one that fails for another reason
  // (such as EACCES), gives false, so that failure is reported rather than skipped.
  struct stat st {};
  return ::stat(procPath(pid, "").c_str(), &st) != 0 && errno == ENOENT;
}

// fd_ is opened from proc_, which works only because proc_ is declared before fd_ and so is built
// first.
ProcStatReader::ProcStatReader()
    : proc_(common::HostPath("/proc/")), fd_(common::file::OpenDirAt(AT_FDCWD, proc_.c_str())) {}

// The returned pointer refers into rel_ and stays valid only until the next call.
const char* ProcStatReader::relative(int32_t pid, std::string_view file) {
  rel_ = std::to_string(pid);
  if (!file.empty()) {
    rel_ += '/';
    rel_ += file;
  }
  return rel_.c_str();
}

common::Result<ProcStatLine> ProcStatReader::Read(int32_t pid) {
  // If /proc did not open at construction, every read goes through the path-based ReadProcStat.
  if (fd_.get() < 0) return ReadProcStat(pid);
  const char* rel = relative(pid, "stat");
  // The full path is made only for an error text.
  if (auto f = readAllAt(fd_.get(), rel, buf_)) return pathError(f->op, proc_ + rel, f->err);
  auto st = parseProcStat(buf_, fields_);
  // rel_ still holds "<pid>/stat" from the call to relative above, so the message names the file
  // that was read.
  if (!st.ok()) return common::Error("parse " + proc_ + rel_ + ": " + st.error().message());
  return st;
}

bool ProcStatReader::Vanished(int32_t pid) {
  if (fd_.get() < 0) return sys::Vanished(pid);
  struct stat st {};
  return ::fstatat(fd_.get(), relative(pid, ""), &st, 0) != 0 && errno == ENOENT;
}

common::Result<std::vector<std::string>> CmdlineSlice(int32_t pid) {
  auto text = readAll(procPath(pid, "cmdline"));
  if (!text.ok()) return text.error();
  std::vector<std::string> args;
  std::string_view s = *text;
  // Only one trailing NUL is dropped: "a\0b\0" gives ["a","b"], while "a\0\0b" keeps an empty
  // middle argument, ["a","","b"].
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  if (s.empty()) return args;
  for (;;) {
    size_t nul = s.find('\0');
    args.emplace_back(s.substr(0, nul));
    // The last piece has no NUL after it; it is still added, then the loop ends.
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return args;
}

common::Result<ProcStatLine> ParseProcStat(std::string_view line) {
  std::vector<std::string_view> fields;
  return parseProcStat(line, fields);
}

common::Result<ProcStatLine> ReadProcStat(int32_t pid) {
  const std::string path = procPath(pid, "stat");
  auto text = readAll(path);
  if (!text.ok()) return text.error();
  auto st = ParseProcStat(*text);
  if (!st.ok()) return common::Error("parse " + path + ": " + st.error().message());
  return st;
}

common::Result<int64_t> BootTime() {
  // Fixed while the host runs; read again only for another host root.
  static std::mutex& mu = *new std::mutex;
  static std::string& root = *new std::string("\x01");
  static int64_t btime = 0;
  const std::string now = common::HostRoot();
  {
    std::lock_guard lock(mu);
    // The cached btime is used only when the root recorded with it equals the current root. The
    // lock is released while the file is read, so two threads may both read it and both store the
    // same value.
    if (now == root) return btime;
  }
  const std::string path = common::HostPath("/proc/stat");
  auto text = readAll(path);
  if (!text.ok()) return text.error();
  std::string_view s = *text;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "btime") {
      int64_t v = 0;
      // A btime value that is not a number is an error; the scan does not go on to later lines.
      if (!parseNumber(f[1], &v)) return NumberError(f[1]);
      std::lock_guard lock(mu);
      root = now;
      btime = v;
      return v;
    }
  }
  return common::Error("no btime line in " + path);
}

common::Result<int64_t> CreateTimeMs(const ProcStatLine& st) {
  auto boot = BootTime();
  if (!boot.ok()) return boot.error();
  const int64_t ticks = clockTicks();
  const auto start = static_cast<int64_t>(st.StartTime);
  // The ticks are split into whole seconds and a remainder, so start*1000 is never formed. For
  // example, boot 1000 s, 100 ticks per second and start 12345 give 1000000 + 123000 + 450 =
  // 1123450 ms.
  return *boot * 1000 + start / ticks * 1000 + start % ticks * 1000 / ticks;
}

common::Result<int64_t> CreateTimeMs(int32_t pid) {
  auto st = ReadProcStat(pid);
  if (!st.ok()) return st.error();
  return CreateTimeMs(*st);
}

uint64_t RssBytes(const ProcStatLine& st) {
  // A negative RssPages is clamped to 0 before the conversion to unsigned, so it gives 0 bytes and
  // not a huge value.
  return static_cast<uint64_t>(std::max<int64_t>(st.RssPages, 0)) *
         static_cast<uint64_t>(pageSize());
}

common::Result<uint64_t> RssBytes(int32_t pid) {
  auto st = ReadProcStat(pid);
  if (!st.ok()) return st.error();
  return RssBytes(*st);
}

common::Result<int32_t> NumFDs(int32_t pid) {
  const std::string dir = procPath(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return pathError("open", dir, errno);
  int32_t n = 0;
  char link[PATH_MAX];
  while (struct dirent* e = ::readdir(d)) {
    // This skips "." and "..". An entry is counted only if its link can still be read, so a
    // descriptor closed during the listing is not counted.
    if (e->d_name[0] == '.') continue;
    if (::readlinkat(::dirfd(d), e->d_name, link, sizeof link) >= 0) ++n;
  }
  ::closedir(d);
  return n;
}

common::Result<double> CpuSeconds(int32_t pid) {
  auto st = ReadProcStat(pid);
  if (!st.ok()) return st.error();
  // For example, utime 250, stime 50 and blkio 0 at 100 ticks per second give 3.0 seconds.
  return static_cast<double>(st->Utime + st->Stime + st->Blkio) / static_cast<double>(clockTicks());
}

common::Result<uint64_t> TotalMemoryBytes() {
  auto m = MemInfo();
  if (!m.ok()) return m.error();
  return m->MemTotal * 1024;
}

}  // namespace agent::sys
