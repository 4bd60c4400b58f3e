// The check and download of plug-in scripts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "agent/config/config.h"
#include "agent/plugins/run.h"
#include "agent/toolkits/sys/dl/crypto_lib.h"
#include "agent/toolkits/sys/exec/spawn.h"
#include "agent/toolkits/sys/http_client/http_get.h"
#include "common/file/fd.h"
#include "quillon/log/log.h"

namespace agent::plugins {

namespace {

using common::file::Fd;

constexpr auto kDownloadTimeout = std::chrono::seconds(5);
// The temporary file of a download is named kTempMark, the script name and
// kTempSuffix, whose six X are replaced by mkostemp.
constexpr char kTempMark = ',';
constexpr std::string_view kTempSuffix = ".XXXXXX";
constexpr size_t kMaxScriptSize = 64u << 20;

common::Error errnoError(const std::string& op, const std::string& path, int err) {
  return common::Error(op + " " + path + ": " + sys::ErrnoText(err));
}

// One lock per script path, so that parallel runs of plug-ins sharing a
// script neither download it twice nor check it while it is replaced. The
// table only grows, by the names the back end ever listed.
std::shared_ptr<std::mutex> pathLock(const std::string& path) {
  static std::mutex& mu = *new std::mutex;
  static auto& locks = *new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard l(mu);
  auto& m = locks[path];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Opens a script for reading without following a link an outsider may have
// put in its place; only a regular file is accepted.
common::Result<int> openScript(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Error("open " + path + ": not a regular file");
  }
  return fd;
}

common::Result<std::string> md5Hex(int fd) {
  auto crypto = sys::Crypto();
  if (!crypto.ok()) return common::Error("md5: " + crypto.error().message());
  const sys::CryptoLib& c = **crypto;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(c.md_ctx_new(), c.md_ctx_free);
  if (!ctx || c.digest_init_ex(ctx.get(), c.md5(), nullptr) != 1) {
    return common::Error("md5: cannot initialise");
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error("read: " + sys::ErrnoText(errno));
    if (n == 0) break;
    c.digest_update(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  c.digest_final_ex(ctx.get(), sum, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[sum[i] >> 4];
    out += hex[sum[i] & 15];
  }
  return out;
}

// The digest of the stored script after a download; it must match before
// the script may run. Gives the file its mode.
common::Error verifyDownloaded(const std::string& path, const std::string& checksum) {
  auto fd = openScript(path);
  if (!fd.ok()) return fd.error();
  Fd file(*fd);
  auto sum = md5Hex(file.get());
  if (!sum.ok()) return sum.error();
  if (*sum != checksum) {
    return common::Error("script " + path + " md5sum " + *sum + " does not match " + checksum +
                         " after download");
  }
  // A failure to set the mode is no failure of the check: the start of the
  // script then reports it.
  static_cast<void>(::fchmod(file.get(), 0755));
  return {};
}

}  // namespace

bool ValidScriptName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return false;
  // A line end would cut the download address and the log lines, a NUL the
  // path the system calls see.
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool IsDownloadTempName(std::string_view entry) {
  if (entry.size() <= 1 + kTempSuffix.size() || entry.front() != kTempMark) return false;
  std::string_view tail = entry.substr(entry.size() - kTempSuffix.size());
  if (tail.front() != '.') return false;
  for (char c : tail.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return ValidScriptName(std::string(entry.substr(1, entry.size() - 1 - kTempSuffix.size())));
}

common::Error checkScript(const std::string& dir, const std::string& filename,
                          const std::string& checksum) {
  if (!ValidScriptName(filename)) return common::Error("invalid script name");
  const std::string path = dir + filename;
  auto lock = pathLock(path);
  std::lock_guard held(*lock);

  auto wget = [] {
    return config::Read([](const config::GlobalConfig& c) { return c.Plugin.Wget; });
  };
  auto fd = openScript(path);
  if (!fd.ok()) {
    const common::Error& err = fd.error();
    if (err.message().find("no such file or directory") == std::string::npos) {
      quillon::log::WARN("[plugins][checkScript] open script", filename, "failed:", err);
      return err;
    }
    quillon::log::INFOF("[plugins][checkScript] script %s not exists,download it", path);
    common::Error dl = downloadScript(wget(), dir, filename);
    if (!dl.ok()) {
      quillon::log::WARNF("[plugins][checkScript] script %s not exists,download it failed:%s", path,
                          dl);
      return dl;
    }
    quillon::log::INFOF("[plugins][checkScript] script %s not exists,download it success", path);
    return verifyDownloaded(path, checksum);
  }

  std::string sum;
  {
    Fd file(*fd);
    auto got = md5Hex(file.get());
    if (!got.ok()) {
      quillon::log::WARN("[plugins][checkScript] open script", filename, "failed:", got.error());
      return got.error();
    }
    sum = *got;
    quillon::log::INFOF("[plugins][checkScript] script %s md5sum: %s, checksum: %s\n", filename,
                        sum, checksum);
    if (sum == checksum) {
      // A failure to set the mode is ignored: the start of the script then
      // reports it.
      static_cast<void>(::fchmod(file.get(), 0755));
      return {};
    }
  }
  quillon::log::INFOF("[plugins][checkScript] script %s md5sum is not %s,download it", path,
                      checksum);
  common::Error dl = downloadScript(wget(), dir, filename);
  if (!dl.ok()) {
    quillon::log::WARN("[plugins][checkScript] download script", filename, "failed:", dl);
    return dl;
  }
  quillon::log::INFOF("[plugins][checkScript] script %s md5sum error,download it success", path);
  return verifyDownloaded(path, checksum);
}

common::Error downloadScript(const std::string& url, const std::string& dir,
                             const std::string& filename) {
  if (!ValidScriptName(filename)) return common::Error("invalid script name");
  quillon::log::INFOF("[plugins][downloadScript] download script %s from %s", filename, url);
  const std::string full = url + filename;
  sys::HttpGetOptions opt;
  opt.Timeout = kDownloadTimeout;
  opt.MaxBody = kMaxScriptSize;
  auto rsp = sys::HttpGet(full, opt);
  if (!rsp.ok()) {
    quillon::log::WARNF("[plugins][downloadScript] http server:%s ,error:%s ", full, rsp.error());
    return rsp.error();
  }
  if (rsp->Status != 200) {
    quillon::log::WARNF("[plugins][downloadScript] download script %s from %s failed", filename,
                        full);
    return common::Error("download script failed");
  }

  // A new file beside the script, under a name no plug-in can list (names
  // are split at ","), renamed over the script once it is whole.
  const std::string path = dir + filename;
  std::string tmp = dir + kTempMark + filename + std::string(kTempSuffix);
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    common::Error err = errnoError("open", tmp, errno);
    quillon::log::WARNF("[plugins][downloadScript] create script %s failed:%s", filename, err);
    return err;
  }
  Fd file(fd);
  auto fail = [&](common::Error err) {
    quillon::log::WARNF("[plugins][downloadScript] write script %s failed:%s", filename, err);
    ::unlink(tmp.c_str());
    return err;
  };
  const std::string& body = rsp->Body;
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", tmp, errno));
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return fail(errnoError("chmod", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errnoError("rename", tmp, errno));
  return {};
}

}  // namespace agent::plugins
