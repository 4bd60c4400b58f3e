// A writer killed with SIGKILL while it appends loses no complete line: the
// replay delivers every line that was written whole, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>

#include "agent/cache/replay.h"
#include "cache_fixture.h"

extern char** environ;

namespace agent::cache {
namespace {

using namespace fixture;

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Runs the writer until the file has grown by `grow` bytes, then kills it.
void writeAndKill(const std::string& path, int64_t firstSeq, off_t grow) {
  off_t start = fileSize(path);
  std::string seq = std::to_string(firstSeq);
  char* argv[] = {const_cast<char*>(BUFFER_WRITER), const_cast<char*>(path.c_str()), seq.data(),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, BUFFER_WRITER, nullptr, nullptr, argv, environ), 0);
  ASSERT_GT(pid, 0);
  WaitUntil([&] { return fileSize(path) >= start + grow; });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

class KillTest : public CacheTest {};

TEST_F(KillTest, EveryCompleteLineIsReplayed) {
  std::filesystem::create_directories(dir_);
  std::string path = dir_ + "/" + std::to_string(kNow - 400);
  // Two writers killed in turn: the second appends after whatever the first
  // left half-written.
  writeAndKill(path, 1, 2 << 20);
  writeAndKill(path, 1000000000, 1 << 20);

  std::string text = ReadFile(path);
  std::vector<int64_t> whole;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    MetricValue v;
    if (message::tessal3::FromJson(std::string_view(text).substr(start, nl - start), &v).ok()) {
      whole.push_back(v.timestamp());
    }
  }
  ASSERT_GT(whole.size(), 1000u);
  EXPECT_GE(whole.back(), 1000000000);

  pipeline_.NewReplayer(dir_, ReplaySide::kTransfer).Pass();
  std::vector<int64_t> delivered;
  for (const auto& c : sender_.Calls()) {
    for (int64_t s : Stamps(c.values)) delivered.push_back(s);
  }
  // A cut last line may by chance be whole JSON; it is delivered too.
  if (delivered.size() == whole.size() + 1) delivered.pop_back();
  EXPECT_EQ(delivered, whole);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace agent::cache
