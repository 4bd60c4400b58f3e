// What the buffer files of one pipeline share: the stamp of the newest file
// made and the file-state registry.
//
// The stamp is the Unix second, and so the name, of the buffer file that the
// pipeline's batcher last made in either buffer directory (0 before the
// first), so that both directories append to files of one name while it is
// recent (buffer_file.h). The registry tells the pipeline's replayers which
// files an append is running on (file_state.h). A pipeline (pipeline.h) has
// one `BufferState`; the process's pipeline's is `ProcessBufferState()`, which
// the old names `storeTimeStamp` and `FileStateMap()` refer to.
//
// Thread-safety: the stamp is atomic and the registry locks itself; a
// `BufferState` may be shared by any number of threads. Lock order: the
// batcher's mutex is taken before the registry's locks, never after one.
// The stamp takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent/cache/file_state.h"

namespace agent::cache {

struct BufferState {
  BufferState() = default;
  BufferState(const BufferState&) = delete;
  BufferState& operator=(const BufferState&) = delete;

  std::atomic<int64_t> stamp{0};
  FileStateRegistry registry{kFileStateLifetime, kFileStatePurge};
};

// The process's pipeline's, made on first use and never destroyed.
BufferState& ProcessBufferState();

}  // namespace agent::cache
