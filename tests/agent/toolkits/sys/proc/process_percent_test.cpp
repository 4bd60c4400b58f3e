// The thread count of a fixture /proc tree: which entries count, the same
// task id seen twice, directories longer than one batch of the listing, and
// processes that end while the tree is walked.
#include "agent/toolkits/sys/proc/process_percent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/host_tree.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

TEST(ProcessPercentTest, DistinctTaskEntriesOfEveryProcess) {
  struct Case {
    std::string name;
    std::function<void(const agenttest::ProcTree&)> build;
    double count;  // -1: the count fails
  };
  auto tasks = [](const agenttest::ProcTree& t, const std::string& pid,
                  const std::vector<std::string>& names) {
    for (const auto& n : names) fs::create_directories(t.Path("/proc/" + pid + "/task/" + n));
  };
  const Case cases[] = {
      {"threads of two processes",
       [](const auto& t) {
         t.Add({1, {"init"}, 'S', 0, 1});
         t.Add({200, {"w"}, 'S', 1, 4});
       },
       5},
      // Only names that begin with a digit count, in /proc and in task
      // directories; a name is one task whatever its digits are.
      {"names",
       [&](const auto& t) {
         tasks(t, "7", {"7", "007", "7x", "self", ".hidden"});
         tasks(t, "self", {"99"});
         t.Write("/proc/uptime", "1 1\n");
       },
       3},
      // A task id listed under two processes (an id reused during the walk)
      // counts once.
      {"one id twice",
       [&](const auto& t) {
         tasks(t, "10", {"10", "11"});
         tasks(t, "12", {"12", "11"});
       },
       3},
      // More entries than one batch of the listing holds, in /proc and in a
      // task directory.
      {"long directories",
       [&](const auto& t) {
         std::vector<std::string> many;
         for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(100000 + i));
         tasks(t, "5", many);
         for (int pid = 10000; pid < 11500; ++pid)
           tasks(t, std::to_string(pid), {std::to_string(pid)});
       },
       4500},
      // A process gone after /proc was listed leaves no task directory and no
      // process directory: passed over. One whose directory is still there
      // but whose task directory cannot be listed fails the count.
      {"task directory of a live process unlistable",
       [&](const auto& t) {
         tasks(t, "3", {"3"});
         fs::create_directories(t.Path("/proc/4"));
         fs::create_symlink("/nonexistent", t.Path("/proc/4/task"));
       },
       -1},
      {"task directory that is a file",
       [&](const auto& t) {
         tasks(t, "3", {"3"});
         t.Write("/proc/4/task", "");
       },
       -1},
      {"no processes", [](const auto&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agenttest::ProcTree tree;
    c.build(tree);
    auto got = ProcessPercentThread();
    if (c.count < 0) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Count, c.count);
    EXPECT_DOUBLE_EQ(got->UsedPercent, c.count * 100 / 32768);
  }
}

TEST(ProcessPercentTest, AFailureNamesTheTaskDirectory) {
  agenttest::ProcTree tree;
  fs::create_directories(tree.Path("/proc/4"));
  fs::create_symlink("/nonexistent", tree.Path("/proc/4/task"));
  auto got = ProcessPercentThread();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "open " + tree.Root().string() + "/proc/4/task: no such file or directory");
}

}  // namespace
}  // namespace agent::sys
