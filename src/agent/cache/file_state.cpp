#include "agent/cache/file_state.h"

#include <chrono>

namespace agent::cache {

FileStateRegistry& FileStateMap() {
  static FileStateRegistry& m =
      *new FileStateRegistry(std::chrono::hours(1), std::chrono::hours(10));
  return m;
}

void ModifyFileState(const std::string& name, FileOperate op) {
  WithFileState(name, [op](FileStateLock& e) { e.IsWriting = op; });
}

bool GetFileState(const std::string& name) {
  auto entry = FileStateMap().Get(name);
  if (!entry) return false;
  std::lock_guard<std::mutex> lock((*entry)->mu);
  return (*entry)->IsWriting.ToBool();
}

}  // namespace agent::cache
