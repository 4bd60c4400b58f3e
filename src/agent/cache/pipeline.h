// The delivery pipeline: everything between the collected values and the
// transfer services, built in one place.
//
// A `Pipeline` owns the receive queue and the batcher (batcher.h), the
// back-off windows (window.h), the buffer state: the stamp and the file-state
// registry (buffer_state.h), and the replayers of the buffer directories
// (replay.h). It is built from `PipelineOptions`, which name the sender and,
// when given, the buffer directories; nothing of it is shared with another
// pipeline, so a test builds one around a fake sender and a temporary
// directory. The agent builds one at start-up (`BuildProcessPipeline`): it is
// the process's pipeline, whose parts the old names stand for
// (`ReceiveDataCache`, `StartSleepTime`, ..., `storeTimeStamp`,
// `FileStateMap()`).
//
// Tasks: `StartBatching` starts the batcher's consumer and batch timer,
// `StartReplay` one replay task; tasks run until the process ends, so a
// pipeline that started any must never be destroyed. Building one starts
// nothing.
//
// Thread-safety: the producers' side (`queue()`, `batcher().AddData`) may be
// used from any number of tasks. Starting tasks and making replayers may
// happen from any thread. Lock order: the batcher's mutex comes before the
// file-state registry's locks (and before every lock of the sends and the
// buffer files); the receive queue's lock is never held while either is
// taken; a replayer takes only the registry's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/batcher.h"
#include "agent/cache/buffer_state.h"
#include "agent/cache/receive_queue.h"
#include "agent/cache/replay.h"
#include "agent/cache/sender.h"
#include "agent/cache/window.h"
#include "common/base/thread_annotations.h"
#include "common/base/timer_queue.h"

namespace agent::cache {

struct PipelineOptions {
  // Where batches go; must outlive the pipeline. nullptr: DefaultSender(),
  // the transfer calls.
  Sender* sender = nullptr;

  // The buffer directories the batcher stores into. Unset: resend.datadir
  // and resend.datadirgray, read at each send.
  std::optional<std::string> dataDir;
  std::optional<std::string> dataDirGray;

  // Capacity of the receive queue (package.queuelen); a negative one is
  // logged and taken as 0.
  int64_t queueLen = 0;

  // The clock and the sleeps are the process's seams (common::SetClockForTest,
  // common::SetRandIntForTest), shared by every pipeline.
};

class Pipeline {
 public:
  // A pipeline with windows and buffer state of its own.
  explicit Pipeline(PipelineOptions options);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Builds the process's pipeline, on ProcessWindows() and
  // ProcessBufferState(), and makes it `ReceiveDataCache`'s. Called once, at
  // start-up; the pipeline is never destroyed.
  static Pipeline& BuildProcessPipeline(PipelineOptions options);

  ReceiveData& batcher() { return batcher_; }
  ReceiveQueue& queue() { return batcher_.Queue(); }
  Windows& windows() { return windows_; }
  BufferState& buffers() { return buffers_; }
  Sender& sender() { return sender_; }

  // Starts the batcher's consumer and its batch timer (see batcher.h).
  void StartBatching(int64_t frequency, common::TimerQueue& timers = common::Timers());

  // A replayer of `dataDir` on this pipeline's sender and registry.
  Replayer NewReplayer(std::string dataDir, ReplaySide side);

  // Starts the replay task of `dataDir` (see FillPointTimmer); the pipeline
  // keeps its replayer.
  void StartReplay(
      const std::string& dataDir, ReplaySide side,
      const std::function<void(std::function<void()>)>& everySecond = common::EverySecond);

 private:
  Pipeline(PipelineOptions options, Windows* windows, BufferState* buffers);

  const int64_t queueLen_;  // as given: the consumer compares with it
  std::unique_ptr<Windows> ownWindows_;
  std::unique_ptr<BufferState> ownBuffers_;
  Sender& sender_;
  Windows& windows_;
  BufferState& buffers_;
  ReceiveData batcher_;
  common::Mutex replayersMu_;
  std::vector<std::unique_ptr<Replayer>> replayers_ AGENT_GUARDED_BY(replayersMu_);
};

}  // namespace agent::cache
