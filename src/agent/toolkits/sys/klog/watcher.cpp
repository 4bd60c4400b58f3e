/*
 * Runs the kernel-log watcher. It reads the stored second from the record file, then pulls lines
 * from a FileFollower and parses each with analysisKlogString. It drops records older than that
 * second, matches the rest against the keyword rules and appends the names of matched rules to the
 * collector store. After each processed record it writes the record's second back to the record
 * file, unless that second is already there.
 */
#include "agent/toolkits/sys/klog/watcher.h"

#include <chrono>
#include <cstdlib>

#include "agent/toolkits/sys/klog/follow.h"
#include "agent/toolkits/sys/klog/keyword_match.h"
#include "agent/toolkits/sys/klog/match_store.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "agent/toolkits/sys/klog/syslog_line.h"
#include "common/base/clock.h"
#include "quillon/log/log.h"

namespace agent::sys {

namespace log = quillon::log;

std::string SyslogPath() {
  const char* p = std::getenv("AGENT_TEST_SYSLOG");
  if (p && *p) return p;
  return "/var/log/messages";
}

void watchKernelLog(const std::string& path, const std::string& record,
                    const std::atomic<bool>* stop) {
  auto stored = readOrWriteData(0, Read, record);
  int64_t last = stored.ok() ? *stored : 0;
  // written mirrors what the file holds, and -1 stands for unknown, so a failed read makes the
  // first processed line rewrite the file.
  int64_t written = stored.ok() ? last : -1;
  KeywordMatcher matcher(KlogConfPointer());
  FileFollower follower(path);
  std::string line;
  while (follower.Next(line, stop)) {
    auto rec = analysisKlogString(line);
    if (!rec) continue;
    // Equal seconds pass, so lines that share the stored second are matched again after a restart.
    if (rec->timeStamp < last) {
      log::DEBUGF("[sys][CollectKernelLog] Ignore this log,%d < %d\n", rec->timeStamp, last);
      continue;
    }
    auto [matched, name] = matcher.Match(rec->message);
    if (matched) {
      log::DEBUGF("[sys][CollectKernelLog] match success update alarm,%s\n", line);
      KernelLogCollector().appendData(name);
    }
    last = rec->timeStamp;
    // Rewriting the same second again would change nothing in the file.
    if (last == written) continue;
    auto w = readOrWriteData(last, Write, record);
    if (!w.ok()) {
      log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: %v\n", w.error());
      // Forgetting what was written makes the next line retry the save, even when its second is
      // the same.
      written = -1;
    } else {
      written = last;
    }
  }
}

void CollectKernelLog(std::string dir) {
  while (!KlogConfInited.load()) common::SleepFor(std::chrono::seconds(3));
  log::INFO("[sys][CollectKernelLog] Klog Config init finished,start to collect!");
  watchKernelLog(SyslogPath(), dir + "/kernel.record");
  // Only a stop flag ends the follower, and none is given here.
  for (;;) common::SleepFor(std::chrono::hours(24));
}

}  // namespace agent::sys
