#include "agent/toolkits/sys/klog/syslog_line.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "agent/toolkits/sys/fields.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::sys {

using common::ErrnoText;

namespace {

constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..maxDigits digits (exactly `maxDigits` when `fixed`) from s at i.
std::optional<int> digits(std::string_view s, size_t& i, int maxDigits, bool fixed) {
  int v = 0, n = 0;
  while (i < s.size() && n < maxDigits && isDigit(s[i])) {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n == 0 || (fixed && n != maxDigits)) return std::nullopt;
  return v;
}

bool expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

common::Error badTime(std::string_view text) {
  return common::Error("parsing time \"" + std::string(text) +
                       "\": cannot parse as \"Jan _2 15:04:05\"");
}

// The local time of the given fields in `year` as a Unix second. The
// zone's offset is looked up once per hour of local time and kept for the
// lines of the same hour (a log holds runs of them): the lookup is the costly
// part of a line.
std::optional<int64_t> localSecond(int year, int mon, int day, int h, int m, int s) {
  struct HourCache {
    int year = -1, mon = -1, day = -1, h = -1;
    int64_t start = 0;  // Unix second of the hour's start
    bool ok = false;
  };
  thread_local HourCache c;
  // Kept per zone: a test (or an operator's TZ) may name another one.
  thread_local std::string zone;
  const char* tz = std::getenv("TZ");
  std::string_view z = tz ? tz : "";
  if (z != zone) {
    zone = z;
    c = HourCache{};
  }
  if (c.year != year || c.mon != mon || c.day != day || c.h != h) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = mktime(&tm);
    c = HourCache{
        year, mon, day, h, static_cast<int64_t>(t), !(t == static_cast<time_t>(-1) && errno != 0)};
  }
  if (!c.ok) return std::nullopt;
  return c.start + m * 60 + s;
}

// The current local year, looked up again only when the second changes.
std::optional<int> currentYear(int64_t now) {
  struct YearCache {
    int64_t now = INT64_MIN;
    int year = 0;
    bool ok = false;
  };
  thread_local YearCache c;
  if (c.now != now) {
    time_t t = static_cast<time_t>(now);
    struct tm local = {};
    c.now = now;
    c.ok = localtime_r(&t, &local) != nullptr;
    c.year = local.tm_year + 1900;
  }
  if (!c.ok) return std::nullopt;
  return c.year;
}

// The text in double quotes with its control characters escaped, so that a
// stray line end shows in the log line instead of breaking it.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

bool hasKernelTimeStamp(std::string_view token) {
  for (size_t i = token.find('['); i != std::string_view::npos; i = token.find('[', i + 1)) {
    size_t j = i + 1;
    size_t k = j;
    while (k < token.size() && isDigit(token[k])) ++k;
    if (k == j || k >= token.size() || token[k] != '.') continue;
    size_t l = ++k;
    while (l < token.size() && isDigit(token[l])) ++l;
    if (l == k || l >= token.size() || token[l] != ']') continue;
    return true;
  }
  return false;
}

common::Result<int64_t> formatTime(std::string_view month, std::string_view day,
                                   std::string_view timeInfo) {
  std::string text;
  text.reserve(month.size() + day.size() + timeInfo.size() + 2);
  text.append(month).append(" ").append(day).append(" ").append(timeInfo);
  std::string_view s = text;
  if (s.size() < 3) return badTime(s);
  int mon = -1;
  for (int m = 0; m < 12; ++m) {
    if (lower(s[0]) == kMonths[m][0] && lower(s[1]) == kMonths[m][1] &&
        lower(s[2]) == kMonths[m][2]) {
      mon = m;
      break;
    }
  }
  if (mon < 0) return badTime(s);
  size_t i = 3;
  if (!expect(s, i, ' ')) return badTime(s);
  if (i < s.size() && s[i] == ' ') ++i;  // a single-digit day padded with a blank
  auto d = digits(s, i, 2, false);
  if (!d || !expect(s, i, ' ')) return badTime(s);
  auto h = digits(s, i, 2, false);
  if (!h || !expect(s, i, ':')) return badTime(s);
  auto m = digits(s, i, 2, true);
  if (!m || !expect(s, i, ':')) return badTime(s);
  auto sec = digits(s, i, 2, true);
  if (!sec || i != s.size()) return badTime(s);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*d < 1 || *d > kDays[mon] || *h > 23 || *m > 59 || *sec > 59)
    return common::Error("parsing time \"" + text + "\": value out of range");

  const int64_t now = common::UnixNow();
  auto y = currentYear(now);
  if (!y) return common::Error("can not load the local time zone");
  const int year = *y;
  auto t = localSecond(year, mon, *d, *h, *m, *sec);
  if (!t) return badTime(s);
  // A December line read in early January lies ahead of now: it was written
  // last year.
  if (*t > now + 86400) {
    t = localSecond(year - 1, mon, *d, *h, *m, *sec);
    if (!t) return badTime(s);
  }
  return *t;
}

std::optional<klogInfo> analysisKlogString(std::string_view text) {
  // Split at every single blank: two blanks in a row give an empty token,
  // which is how a day padded to two characters shows.
  std::string_view tokens[64];
  std::vector<std::string_view> more;
  size_t n = 0;
  auto add = [&](std::string_view t) {
    if (n < std::size(tokens)) {
      tokens[n++] = t;
    } else {
      if (more.empty()) more.assign(tokens, tokens + n);
      more.push_back(t);
      ++n;
    }
  };
  for (size_t start = 0;;) {
    size_t b = text.find(' ', start);
    if (b == std::string_view::npos) {
      add(text.substr(start));
      break;
    }
    add(text.substr(start, b - start));
    start = b + 1;
  }
  const std::string_view* tok = more.empty() ? tokens : more.data();
  if (n < 6) return std::nullopt;

  size_t day = 1, tm = 2, fac = 4, machine = 5, base = 6;
  if (tok[1].empty()) day = 2, tm = 3, fac = 5, machine = 6, base = 7;
  std::string_view facility = tok[fac].substr(0, tok[fac].find(':'));
  if (facility != "kernel") return std::nullopt;
  auto t = formatTime(tok[0], tok[day], tok[tm]);
  if (!t.ok()) return std::nullopt;

  size_t from = machine;
  if (machine < n && hasKernelTimeStamp(tok[machine])) from = base;
  klogInfo rec;
  rec.timeStamp = *t;
  rec.facility = "kernel";
  for (size_t i = from; i < n; ++i) {
    if (i > from) rec.message += ' ';
    rec.message.append(tok[i]);
  }
  return rec;
}

common::Error writeDateToFile(const std::string& name, std::string_view content) {
  // Truncated and rewritten whole: a shorter number must not leave digits of
  // a longer one behind.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    common::Error err("open " + name + ": " + ErrnoText(errno));
    quillon::log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", err);
    return err;
  }
  common::Error err;
  while (!content.empty()) {
    ssize_t w = ::write(fd, content.data(), content.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = common::Error("write " + name + ": " + ErrnoText(errno));
      break;
    }
    content.remove_prefix(static_cast<size_t>(w));
  }
  if (::close(fd) != 0 && err.ok()) err = common::Error("close " + name + ": " + ErrnoText(errno));
  if (!err.ok())
    quillon::log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: %v\n", err);
  return err;
}

common::Result<int64_t> readOrWriteData(int64_t logTime, int option, const std::string& dir) {
  if (option == Write) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, logTime);
    common::Error err = writeDateToFile(dir, std::string_view(buf, r.ptr - buf));
    if (!err.ok()) return err;
    return logTime;
  }
  if (option != Read) return common::Error("bad option");

  std::ifstream f(dir, std::ios::binary);
  common::Error readErr;
  std::string content;
  if (!f) {
    readErr = common::Error("open " + dir + ": " + ErrnoText(errno));
  } else {
    content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) readErr = common::Error("read " + dir + ": read failed");
  }
  if (!readErr.ok() || content.empty()) {
    quillon::log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: %v\n",
                         readErr);
    return readErr.ok() ? common::Error("empty record file") : readErr;
  }
  std::string_view first = std::string_view(content).substr(0, content.find(' '));
  auto v = common::ParseInt64(first);
  if (!v) {
    common::Error err("strconv.ParseInt: parsing " + quoted(first) + ": invalid syntax");
    quillon::log::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: %v\n",
                         err);
    return err;
  }
  return *v;
}

}  // namespace agent::sys
