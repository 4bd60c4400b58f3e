// The lock annotations reach clang: right uses of the annotated locks compile
// cleanly with -Wthread-safety as errors, and each kind of mistake is refused
// with its diagnostic. Should the macros ever expand to nothing under clang,
// the clang build would stop checking anything without a sign; this test
// fails instead. Each case is one syntax-only compile of
// thread_annotations_cases.cpp.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"

namespace {

constexpr const char* kClang = "/usr/bin/clang++-14";

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome compileCase(const std::string& name) {
  std::string cmd = std::string(kClang) +
                    " -std=c++20 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror"
                    " -I" AGENT_SOURCE_DIR "/src -DCASE_" +
                    name +
                    " " AGENT_SOURCE_DIR "/tests/common/base/thread_annotations_cases.cpp 2>&1";
  Outcome out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.output.append(buf, n);
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool haveClang() { return ::access(kClang, X_OK) == 0; }

TEST(ThreadAnnotations, RightUsesCompileCleanly) {
  if (!haveClang()) GTEST_SKIP() << kClang << " is not installed";
  Outcome o = compileCase("RIGHT");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(o.output, "");
}

TEST(ThreadAnnotations, MistakesAreRefused) {
  if (!haveClang()) GTEST_SKIP() << kClang << " is not installed";
  struct Case {
    const char* name;
    const char* diagnostic;
  } cases[] = {
      {"UNGUARDED_READ", "reading variable 'items_' requires holding mutex 'mu_'"},
      {"READ_AFTER_UNLOCK", "reading variable 'items_' requires holding mutex 'mu_'"},
      {"PREDICATE_WITHOUT_REQUIRES", "reading variable 'items_' requires holding mutex 'mu_'"},
      {"WRITE_UNDER_SHARED",
       "writing variable 'table_' requires holding mutex 'shared_' exclusively"},
      {"ORDER", "mutex 'mu_' must be acquired before 'later_'"},
      {"TWICE", "acquiring mutex 'mu_' that is already held"},
      {"CALL_WITHOUT_LOCK", "calling function 'held' requires holding mutex 'mu_' exclusively"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = compileCase(c.name);
    EXPECT_NE(o.status, 0) << o.output;
    EXPECT_NE(o.output.find(c.diagnostic), std::string::npos) << o.output;
  }
}

}  // namespace
