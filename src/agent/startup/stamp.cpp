/*
 * Builds the start stamp line from the process clock and appends it to fatal.log in the log
 * directory. Failures are logged and never stop start-up.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "agent/startup/startup.h"
#include "common/base/clock.h"
#include "common/base/number.h"
#include "common/base/strfmt.h"
#include "quillon/log/log.h"

namespace agent::startup {

std::string StartStampLine() {
  auto now = common::GetClock().Now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Before the epoch the division truncates toward zero: ns = -1,500,000,000 gives t = -1 and frac
  // = -500,000,000, corrected to t = -2 and frac = 500,000,000.
  if (frac < 0) {
    frac += 1000000000;
    --t;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = "agent start time: ";
  out += date;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  out += ' ';
  out += zone;
  out += ' ';
  out += tm.tm_zone ? tm.tm_zone : "";
  out += " m=+" + common::FormatFixed(common::SecondsSinceStart(), 9) + "\n";
  return out;
}

void catchFatalInfo(const std::string& logdir) {
  // "logs" and "logs/" both give "logs/fatal.log"; an empty directory gives the working directory.
  std::string path =
      logdir.empty() ? "fatal.log" : (logdir.back() == '/' ? logdir : logdir + "/") + "fatal.log";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    common::Error err = common::ErrnoError("open", path, errno);
    quillon::log::INFOF("[main] open fatal path err: %v \n", err);
    std::cout << common::Sprintf("[main] open fatal path err: %v \n", err) << std::flush;
    return;
  }
  std::string line = StartStampLine();
  ssize_t n = ::write(fd, line.data(), line.size());
  // A short write counts as an error too; it is only logged, and the descriptor is closed either
  // way.
  if (n != static_cast<ssize_t>(line.size())) {
    common::Error err("write " + path + ": " + (n < 0 ? common::ErrnoText(errno) : "short write"));
    quillon::log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %v\n", err);
  }
  ::close(fd);
}

}  // namespace agent::startup
