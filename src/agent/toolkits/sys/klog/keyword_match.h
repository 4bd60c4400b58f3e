// The keyword match of the kernel-log watcher.
//
// `KeywordMatcher` searches a kernel message for the rules of a keyword-rule
// cache, in the cache's list order, and gives the `Name` of the first rule
// that matches. Rule patterns are regular expressions of a backtracking
// engine (PCRE2, 8-bit, UTF with invalid input tolerated); they are compiled
// once per list the cache hands out, so a list replaced by the refresh takes
// effect from the next message on. A pattern that does not compile is left
// out, with one ERROR line each time a list is compiled. Every match runs
// under a match limit and a depth limit: a rule that hits one counts as no
// match for that message (logged once per rule and list), so one
// pathological rule cannot stall the watcher.
//
// A matcher is used by one thread at a time. `errorKeywordMatch` uses one
// matcher per calling thread over the process-wide cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::sys {

class KlogConfCache;

class KeywordMatcher {
 public:
  explicit KeywordMatcher(const KlogConfCache& cache);
  ~KeywordMatcher();
  KeywordMatcher(const KeywordMatcher&) = delete;
  KeywordMatcher& operator=(const KeywordMatcher&) = delete;

  // (true, the rule's Name) for the first matching rule, else (false, "").
  std::pair<bool, std::string> Match(std::string_view log);

 private:
  struct Compiled;
  void refresh();

  const KlogConfCache& cache_;
  uint64_t version_ = 0;
  bool compiled_ = false;
  std::vector<Compiled> rules_;
  struct Pcre;
  std::unique_ptr<Pcre> pcre_;
};

std::pair<bool, std::string> errorKeywordMatch(std::string_view log);

}  // namespace agent::sys
