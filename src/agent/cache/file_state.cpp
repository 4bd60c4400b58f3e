/*
 * Reads and sets the writing mark of a buffer file in a registry, by default the process's
 * pipeline's.
 */
#include "agent/cache/file_state.h"

#include "agent/cache/buffer_state.h"

namespace agent::cache {

FileStateRegistry& FileStateMap() { return ProcessBufferState().registry; }

void ModifyFileState(FileStateRegistry& registry, const std::string& name, FileOperate op) {
  // Goes through WithFileState, so the entry is made when missing and its lifetime is renewed.
  WithFileState(registry, name, [op](FileStateLock& e) AGENT_REQUIRES(e.mu) { e.IsWriting = op; });
}

void ModifyFileState(const std::string& name, FileOperate op) {
  ModifyFileState(FileStateMap(), name, op);
}

bool GetFileState(FileStateRegistry& registry, const std::string& name) {
  // Get neither makes an entry nor renews its lifetime; an absent or expired entry reads as not
  // being written.
  auto entry = registry.Get(name);
  if (!entry) return false;
  common::MutexLock lock((*entry)->mu);
  return (*entry)->IsWriting.ToBool();
}

bool GetFileState(const std::string& name) { return GetFileState(FileStateMap(), name); }

}  // namespace agent::cache
