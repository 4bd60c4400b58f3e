// The address the SSH daemon listens on, when it is a private one.
#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "agent/config/local_ip.h"
#include "common/base/hostpath.h"
#include "common/file/file.h"
#include "quillon/log/log.h"

namespace agent::config {

namespace {

// Both objects are allocated once and never destroyed, so they stay usable even while static
// objects are being destroyed.
std::mutex& pathMu() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::string& pathOverride() {
  static std::string& p = *new std::string;
  return p;
}

// Only the space character is trimmed; tabs are kept.
std::string trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Splits at every single blank, so two blanks give an empty field between.
std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    if (sp == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

// Yields the IPv4 bytes of a 4-byte address, or of a 16-byte address made of ten zero bytes, then
// 0xff 0xff, then the IPv4 part. Every other address gives nullopt.
std::optional<std::array<uint8_t, 4>> to4(const IP& ip) {
  std::array<uint8_t, 4> v4{};
  if (ip.len == 4) {
    std::copy_n(ip.bytes.begin(), 4, v4.begin());
    return v4;
  }
  if (ip.len != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return std::nullopt;
  if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return std::nullopt;
  std::copy_n(ip.bytes.begin() + 12, 4, v4.begin());
  return v4;
}

bool isLoopback(const IP& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 127;
  if (ip.len != 16) return false;
  // The IPv6 loopback is fifteen zero bytes followed by 1.
  for (int i = 0; i < 15; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[15] == 1;
}

bool isLinkLocalMulticast(const IP& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 224 && (*v4)[1] == 0 && (*v4)[2] == 0;
  // IPv6 case: first byte 0xff and the low four bits of the second byte equal to 2.
  return ip.len == 16 && ip.bytes[0] == 0xff && (ip.bytes[1] & 0x0f) == 0x02;
}

bool isLinkLocalUnicast(const IP& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // IPv6 case: first byte 0xfe and the top two bits of the second byte equal to 10.
  return ip.len == 16 && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

}  // namespace

void SetSshdConfigPathForTest(std::string path) {
  std::lock_guard lock(pathMu());
  pathOverride() = std::move(path);
}

std::string SshdConfigPath() {
  {
    std::lock_guard lock(pathMu());
    // A non-empty override set by the test hook wins over the host's sshd_config.
    if (!pathOverride().empty()) return pathOverride();
  }
  return common::HostPath("/etc/ssh/sshd_config");
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);  // inet_pton wants a terminated string
  if (s.size() != text.size()) return std::nullopt;
  IP ip;
  // The bytes buffer takes 4 bytes for IPv4 or 16 for IPv6; len records which form parsed.
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool isPriviteIP(const IP& ip) {
  if (isLoopback(ip) || isLinkLocalMulticast(ip) || isLinkLocalUnicast(ip)) return false;
  auto v4 = to4(ip);
  if (!v4) return false;
  uint8_t a = (*v4)[0], b = (*v4)[1];
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool checkAddr(const std::string& addr) {
  // Wildcard addresses are refused before parsing.
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  auto ip = ParseIP(addr);
  return ip && isPriviteIP(*ip);
}

std::optional<std::string> getSSHAddr() {
  std::string path = SshdConfigPath();
  auto text = common::file::ToString(path);
  if (!text.ok()) {
    quillon::log::ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, text.error());
    return std::nullopt;
  }
  common::file::LineReader r(std::move(*text));
  for (;;) {
    auto line = common::file::ReadLine(r);
    if (!line.ok()) return std::nullopt;
    std::string l = trimBlanks(*line);
    if (l.rfind("ListenAddress", 0) != 0) continue;
    auto fields = splitBlanks(l);
    if (fields.size() == 2 && checkAddr(fields[1])) return fields[1];
  }
}

}  // namespace agent::config
