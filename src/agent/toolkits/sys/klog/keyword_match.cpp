#include "agent/toolkits/sys/klog/keyword_match.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "agent/toolkits/sys/klog/rule_cache.h"
#include "quillon/log/log.h"

namespace agent::sys {

namespace {

// Enough for any sane keyword on a log line, small enough that a rule that
// backtracks without end gives up within milliseconds.
constexpr uint32_t kMatchLimit = 200000;
constexpr uint32_t kDepthLimit = 5000;

std::string pcreError(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

struct KeywordMatcher::Compiled {
  std::string name;
  pcre2_code* code = nullptr;  // null: the pattern did not compile
  bool limitLogged = false;
};

struct KeywordMatcher::Pcre {
  pcre2_match_context* ctx = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ~Pcre() {
    if (data) pcre2_match_data_free(data);
    if (stack) pcre2_jit_stack_free(stack);
    if (ctx) pcre2_match_context_free(ctx);
  }
};

KeywordMatcher::KeywordMatcher(const KlogConfCache& cache)
    : cache_(cache), pcre_(std::make_unique<Pcre>()) {
  pcre_->ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(pcre_->ctx, kMatchLimit);
  pcre2_set_depth_limit(pcre_->ctx, kDepthLimit);
  pcre_->stack = pcre2_jit_stack_create(32 * 1024, 512 * 1024, nullptr);
  if (pcre_->stack) pcre2_jit_stack_assign(pcre_->ctx, nullptr, pcre_->stack);
  pcre_->data = pcre2_match_data_create(1, nullptr);
}

KeywordMatcher::~KeywordMatcher() {
  for (auto& r : rules_) {
    if (r.code) pcre2_code_free(r.code);
  }
}

void KeywordMatcher::refresh() {
  // The version is read before the list: a list stored in between only makes
  // the next message compile once more.
  uint64_t v = cache_.Version();
  if (compiled_ && v == version_) return;
  for (auto& r : rules_) {
    if (r.code) pcre2_code_free(r.code);
  }
  rules_.clear();
  for (const auto& item : cache_.GetItems()) {
    Compiled c;
    c.name = item.Name;
    int code = 0;
    PCRE2_SIZE offset = 0;
    c.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(item.Name.data()), item.Name.size(),
                           PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &code,
                           &offset, nullptr);
    if (!c.code) {
      quillon::log::ERRORF(
          "[sys][errorKeywordMatch] keyword rule %s skipped, pattern does not compile at offset "
          "%d: %s",
          item.Name, static_cast<uint64_t>(offset), pcreError(code));
    } else {
      // Without the JIT the interpreter runs the same pattern, only slower.
      (void)pcre2_jit_compile(c.code, PCRE2_JIT_COMPLETE);
    }
    rules_.push_back(std::move(c));
  }
  version_ = v;
  compiled_ = true;
}

std::pair<bool, std::string> KeywordMatcher::Match(std::string_view log) {
  refresh();
  if (rules_.empty()) {
    quillon::log::ERROR("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return {false, ""};
  }
  // An empty view may have no data pointer, which the engine refuses.
  const char* subject = log.empty() ? "" : log.data();
  for (auto& r : rules_) {
    if (!r.code) continue;
    int rc = pcre2_match(r.code, reinterpret_cast<PCRE2_SPTR>(subject), log.size(), 0, 0,
                         pcre_->data, pcre_->ctx);
    if (rc >= 0) return {true, r.name};
    if (rc == PCRE2_ERROR_NOMATCH) continue;
    if (!r.limitLogged) {
      r.limitLogged = true;
      quillon::log::WARNF(
          "[sys][errorKeywordMatch] keyword rule %s gave up on a message, counted as no match: %s",
          r.name, pcreError(rc));
    }
  }
  return {false, ""};
}

std::pair<bool, std::string> errorKeywordMatch(std::string_view log) {
  thread_local KeywordMatcher m(KlogConfPointer());
  return m.Match(log);
}

}  // namespace agent::sys
