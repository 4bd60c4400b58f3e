// The file-state registry: which buffer files an append is running on.
//
// The batcher marks a buffer file as being written for the whole of an append
// and unmarks it afterwards; the replay takes only files that are not marked.
// Entries are keyed by the file's name alone (files of one name in both
// buffer directories share an entry), live 1 h after their last change and
// are purged every 10 h; an absent or expired entry means "not being
// written". Each pipeline has a registry of its own (buffer_state.h); the
// calls without one use the process's pipeline's, `FileStateMap()`.
//
// Exclusion: each entry has its own mutex. The replay looks at a file's state
// and acts on the file (its age check, a removal) inside `WithFileState`,
// holding that mutex, so an append cannot begin between the look and the act.
// Lock order: the batcher's mutex comes before the registry's locks; nothing
// is called out of this unit while a registry lock is held, except the
// caller's own function in `WithFileState`, which must not log or take the
// batcher's mutex. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "agent/cache/expiring_cache.h"
#include "common/base/thread_annotations.h"

namespace agent::cache {

// Whether a file is being written.
struct FileOperate {
  bool writing = false;
  constexpr bool ToBool() const { return writing; }
  constexpr bool operator==(const FileOperate&) const = default;
};
inline constexpr FileOperate Lock{true};
inline constexpr FileOperate UnLock{false};

struct FileStateLock {
  common::Mutex mu;
  FileOperate IsWriting AGENT_GUARDED_BY(mu) = UnLock;
  std::string FileName;  // set before the entry is shared
};

using FileStateRegistry = ExpiringCache<std::shared_ptr<FileStateLock>>;

// A registry of 1 h lifetime and 10 h purge.
inline constexpr auto kFileStateLifetime = std::chrono::hours(1);
inline constexpr auto kFileStatePurge = std::chrono::hours(10);

// The registry of the process's pipeline, made on first use.
FileStateRegistry& FileStateMap();

// Sets the state of the file `name`, making its entry when there is none.
void ModifyFileState(FileStateRegistry& registry, const std::string& name, FileOperate op);
void ModifyFileState(const std::string& name, FileOperate op);

// True while an append runs on the file `name`.
bool GetFileState(FileStateRegistry& registry, const std::string& name);
bool GetFileState(const std::string& name);

// Runs f(entry) with the entry of `name` locked (made when missing) and
// returns what f returns. No append starts or ends on the file meanwhile.
// `f` is declared as requiring `entry.mu` (AGENT_REQUIRES on its parameter);
// the analysis cannot match that parameter to the entry locked here.
template <class F>
auto WithFileState(FileStateRegistry& registry, const std::string& name,
                   F&& f) AGENT_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<FileStateLock> entry = registry.Touch(name, [&name] {
    auto e = std::make_shared<FileStateLock>();
    e->FileName = name;
    return e;
  });
  common::MutexLock lock(entry->mu);
  return f(*entry);
}
template <class F>
auto WithFileState(const std::string& name, F&& f) {
  return WithFileState(FileStateMap(), name, std::forward<F>(f));
}

}  // namespace agent::cache
