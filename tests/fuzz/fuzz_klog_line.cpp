// The kernel-log line parser and the keyword match of its message.
//
// The input is one line of the system log as the watcher reads it. The
// clock stands still (2026-06-15 12:00:00) in the time zone UTC0, and the
// keyword rules are a fixed list: the rules of the unit tests, one that does
// not compile and one pathological rule that only the match limits stop.
//
// Beyond "no crash": a kernel record is only made of a line with at least 6
// blank-separated tokens whose facility is "kernel"; its message is the end
// of the line; its time lies no more than a year and a day before now and no
// more than a day after it; the match gives the first rule of the list whose
// literal text the message holds (the rules are ordered so that this is
// decidable without a regular-expression engine), and only a rule's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "agent/toolkits/sys/klog/keyword_match.h"
#include "agent/toolkits/sys/klog/rule_cache.h"
#include "agent/toolkits/sys/klog/syslog_line.h"
#include "common/base/clock.h"
#include "fuzz_check.h"
#include "quillon/log/log.h"
#include "tessal3/tessal3.pb.h"
#include "testing/fake_clock.h"

namespace {

constexpr int64_t kNow = 1781524800;  // 2026-06-15 12:00:00 UTC

using StillClock = agenttest::FakeClock;

// The rule names, in list order. "(unclosed" does not compile and is left
// out by the matcher; "(a+)+$" backtracks without end on "aaaa...b" and must
// be stopped by the match limits.
const char* const kRules[] = {"EXT4-fs error",  "(unclosed",  "I/O error|error",
                              "^Out of memory", "new device", "(a+)+$"};

agent::config::KlogConfCache& Cache() {
  static auto& cache = *new agent::config::KlogConfCache();
  return cache;
}

agent::sys::KeywordMatcher& Matcher() {
  static auto& m = *new agent::sys::KeywordMatcher(Cache());
  return m;
}

// The rule that must match, by the literal text of the rules.
std::string expectedRule(std::string_view msg) {
  if (msg.find("EXT4-fs error") != std::string_view::npos) return "EXT4-fs error";
  if (msg.find("error") != std::string_view::npos) return "I/O error|error";
  if (msg.starts_with("Out of memory")) return "^Out of memory";
  if (msg.find("new device") != std::string_view::npos) return "new device";
  return "";
}

size_t tokens(std::string_view line) {
  size_t n = 1;
  for (char c : line) n += c == ' ';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  tzset();
  static StillClock clock{kNow, StillClock::Mode::kReturn};
  common::SetClockForTest(&clock);
  // Only errors: the matcher logs the rule that does not compile and the one
  // that hits the limits once per list, so a hunt writes a few lines.
  quillon::log::SetLogLevel("ERROR");
  tessal3::KernelLogConfResponse rsp;
  int64_t id = 0;
  for (const char* r : kRules) {
    auto* c = rsp.add_klogconfs();
    c->set_id(++id);
    c->set_name(r);
    c->set_shortname(r);
  }
  if (Cache().UpdateKlogConfCache(rsp) != static_cast<int>(std::size(kRules))) {
    fuzz::FuzzFail("the keyword rules were not stored");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto rec = agent::sys::analysisKlogString(line);
  if (!rec.has_value()) return 0;
  fuzz::FuzzCheck(tokens(line) >= 6, "a record of a line with fewer than 6 tokens");
  fuzz::FuzzCheck(line.find(" kernel") != std::string_view::npos,
                  "a record of a line without the facility kernel");
  fuzz::FuzzCheck(rec->facility == "kernel", "a record with another facility than kernel");
  fuzz::FuzzCheck(line.ends_with(rec->message), "the message is not the end of the line");
  fuzz::FuzzCheck(rec->timeStamp >= kNow - 367 * 86400 && rec->timeStamp <= kNow + 86400,
                  "the line's time lies more than a year before or a day after now");

  auto [matched, name] = Matcher().Match(rec->message);
  const std::string want = expectedRule(rec->message);
  if (want.empty()) {
    // Only the pathological rule can match what no literal rule does.
    fuzz::FuzzCheck(!matched || name == "(a+)+$", "a message matched a rule it does not hold");
  } else {
    fuzz::FuzzCheck(matched && name == want, "the message did not match the first rule it holds");
  }
  fuzz::FuzzCheck(matched || name.empty(), "no match, but a rule name");
  return 0;
}
