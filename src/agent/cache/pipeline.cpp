/*
 * Builds pipelines and starts their batching and replay tasks. A pipeline either owns its windows
 * and buffer state or uses the process's ones. The batcher reaches the sender, windows and buffers
 * through its route, and each replayer shares the sender and the registry.
 */
#include "agent/cache/pipeline.h"

#include <utility>

namespace agent::cache {

Pipeline::Pipeline(PipelineOptions options) : Pipeline(std::move(options), nullptr, nullptr) {}

// Members are initialised in declaration order, so the owned parts exist before the references
// bind to them, and queueLen_ is set before the batcher reads it.
Pipeline::Pipeline(PipelineOptions options, Windows* windows, BufferState* buffers)
    : queueLen_(options.queueLen),
      ownWindows_(windows == nullptr ? std::make_unique<Windows>() : nullptr),
      ownBuffers_(buffers == nullptr ? std::make_unique<BufferState>() : nullptr),
      sender_(options.sender != nullptr ? *options.sender : DefaultSender()),
      windows_(windows != nullptr ? *windows : *ownWindows_),
      buffers_(buffers != nullptr ? *buffers : *ownBuffers_),
      batcher_(CheckedQueueLen(queueLen_),
               BatchRoute{&sender_, &windows_, &buffers_, std::move(options.dataDir),
                          std::move(options.dataDirGray)}) {}

Pipeline& Pipeline::BuildProcessPipeline(PipelineOptions options) {
  // Never deleted, so the batcher whose address goes into ReceiveDataCache stays valid.
  auto* p = new Pipeline(std::move(options), &ProcessWindows(), &ProcessBufferState());
  ReceiveDataCache.store(&p->batcher_);
  return *p;
}

void Pipeline::StartBatching(int64_t frequency, common::TimerQueue& timers) {
  batcher_.StoreMetricValue(queueLen_);
  batcher_.PackageDataTimer(frequency, timers);
}

Replayer Pipeline::NewReplayer(std::string dataDir, ReplaySide side) {
  return Replayer(std::move(dataDir), side, sender_, buffers_.registry);
}

void Pipeline::StartReplay(const std::string& dataDir, ReplaySide side,
                           const std::function<void(std::function<void()>)>& everySecond) {
  Replayer* r = nullptr;
  {
    common::MutexLock lock(replayersMu_);
    // Kept as a unique_ptr so that r stays valid when the vector grows; the task is started after
    // the lock is released.
    replayers_.push_back(std::make_unique<Replayer>(dataDir, side, sender_, buffers_.registry));
    r = replayers_.back().get();
  }
  StartReplayTask(r, everySecond);
}

}  // namespace agent::cache
