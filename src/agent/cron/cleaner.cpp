/*
 * Removes the logger's old files from the log directory. A pass reads the log settings under the
 * configuration's write lock and skips everything when no prefix is set. It then lists the files
 * that carry the prefix and removes those older than the retention. Of the younger files, it
 * removes those whose index lies more than logtotalsize/logsize below the highest index. The
 * logger's current file is counted but never removed. CleanLog repeats the pass every 600 s.
 */
#include "agent/cron/cleaner.h"

#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/number.h"
#include "quillon/log/log.h"

namespace agent::cron {

namespace fs = std::filesystem;
namespace cfg = agent::config;
namespace log = quillon::log;

// With prefix "a" and name "a123456785.log", the base is "a123456785", the rest after the prefix
// and eight characters is "5", and the index is 5. The name "a12345678.log" gives 0.
double logIndex(const std::string& name, const std::string& prefix) {
  std::string base = name.substr(0, name.find('.'));
  if (base.size() <= prefix.size() + 8) return 0;
  auto v = common::ParseDouble(base.substr(prefix.size() + 8));
  if (!v || !std::isfinite(*v)) return 0;
  return *v;
}

namespace {

void removeLog(const fs::path& p) {
  std::error_code ec;
  if (fs::remove(p, ec)) {
    log::INFOF("[cron][CleanLog] remove log %s success", p.string());
  } else {
    // remove can return false with no error code, e.g. when the file is already gone; a code is
    // set so that the message still gives a reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    log::ERRORF("[cron][CleanLog] remove log %s failed: %s", p.string(),
                "remove " + p.string() + ": " + ec.message());
  }
}

}  // namespace

void cleanLog() {
  cfg::LogConfig l = cfg::Write([](cfg::GlobalConfig& c) {
    // The write lock is needed because the 3600 s minimum is written back into the shared record.
    if (!c.Log.Logprefix.empty() && c.Log.Logretention < 3600) c.Log.Logretention = 3600;
    return c.Log;
  });
  if (l.Logprefix.empty()) return;

  std::error_code ec;
  fs::path dir = fs::absolute(l.Logdir.empty() ? fs::path(".") : fs::path(l.Logdir), ec);
  if (ec) {
    log::ERROR("[cron][CleanLog] can not get absolute path of log", common::Error(ec.message()));
    return;
  }
  dir = dir.lexically_normal();

  struct Entry {
    fs::path path;
    double idx;
    bool current;
  };
  std::vector<Entry> noted;
  std::vector<fs::path> expired;
  // Ages are those of the time of day (modification times are), read
  // through the process clock and compared in whole seconds, so that no
  // configured retention overflows a finer unit.
  const auto now = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::from_sys(common::GetClock().Now()));
  const std::string current = fs::path(log::CurrentFile()).lexically_normal().string();
  // The current file is made absolute and normalised so that it compares equal to dir / name.
  fs::path currentAbs = current.empty() ? fs::path() : fs::absolute(current, ec).lexically_normal();

  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::ERROR("[cron][CleanLog] read log dir failed:",
               common::Error("open " + dir.string() + ": " + ec.message()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while iterating ends the listing; the files already seen are still handled.
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) || name.rfind(l.Logprefix, 0) != 0) continue;
    // The logger's current file counts for the index window but stays,
    // whatever its age or index.
    bool isCurrent = !currentAbs.empty() && (dir / name) == currentAbs;
    auto mtime = e.last_write_time(ec);
    // A file whose modification time cannot be read is neither expired nor counted.
    if (ec) continue;
    if (now - std::chrono::floor<std::chrono::seconds>(mtime) >
        std::chrono::seconds(l.Logretention)) {
      if (!isCurrent) expired.push_back(dir / name);
    } else {
      noted.push_back({dir / name, logIndex(name, l.Logprefix), isCurrent});
    }
  }
  for (auto& p : expired) removeLog(p);

  // With logsize 0, the size is 50; with logtotalsize 500, the width is 10. With 12 young files
  // and a top index of 20, index 9 is removed (20 - 9 = 11 > 10), while index 10 is kept.
  int64_t size = l.Logsize < 1 ? 50 : l.Logsize;
  int64_t width = l.Logtotalsize < 0 ? 0 : l.Logtotalsize / size;
  if (static_cast<int64_t>(noted.size()) <= width) return;
  double top = 0;
  for (auto& n : noted) top = std::max(top, n.idx);
  for (auto& n : noted) {
    if (!n.current && top - n.idx > static_cast<double>(width)) removeLog(n.path);
  }
}

void CleanLog() {
  for (;;) {
    cleanLog();
    common::SleepFor(std::chrono::seconds(600));
  }
}

}  // namespace agent::cron
