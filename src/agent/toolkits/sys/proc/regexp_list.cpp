#include "agent/toolkits/sys/proc/regexp_list.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "quillon/log/log.h"

namespace agent::sys {

namespace {

// Patterns come from the configuration, which a reload can replace; the
// cache starts over when it has seen that many distinct ones.
constexpr size_t kMaxCached = 4096;

struct Cache {
  std::shared_mutex mu;
  // null for a pattern that does not compile
  std::unordered_map<std::string, std::shared_ptr<const RE2>> patterns;
};

Cache& cache() {
  static Cache& c = *new Cache;
  return c;
}

std::shared_ptr<const RE2> compiled(const std::string& pattern) {
  auto& c = cache();
  {
    std::shared_lock lock(c.mu);
    auto it = c.patterns.find(pattern);
    if (it != c.patterns.end()) return it->second;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  std::shared_ptr<const RE2> entry = re->ok() ? re : nullptr;
  bool fresh;
  {
    std::unique_lock lock(c.mu);
    if (c.patterns.size() >= kMaxCached) c.patterns.clear();
    fresh = c.patterns.emplace(pattern, entry).second;
  }
  if (!entry && fresh) {
    quillon::log::ERRORF("[sys][CheckRegexpList] invalid pattern %s, skipped: %s", pattern,
                         re->error());
  }
  return entry;
}

}  // namespace

bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList,
                     bool flag) {
  for (const auto& pattern : regexpList) {
    auto re = compiled(pattern);
    if (re && RE2::PartialMatch(checkStr, *re)) return flag;
  }
  return !flag;
}

}  // namespace agent::sys
