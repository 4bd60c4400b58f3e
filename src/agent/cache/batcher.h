// The batcher: turns the stream of collected values into upload batches.
//
// Collector tasks put values on the receive queue (`AddData`, which waits
// while the queue is full). One consumer task takes them off, in order, and
// appends them to the batch; the batch is sent when it holds `package.size`
// values, and by the batch timer every `package.frequency` seconds when it is
// not empty. A send gives the batch up to three attempts at the transfer
// service (pauses of 0-4 s and 0-29 s between them) and then, when
// `transfer.gray` is set, up to three at the gray transfer service; a side
// that failed all three stores the batch in its buffer directory when
// `resend.enabled` is true. While a side's back-off window (window.h) is open
// its batches go to its buffer directory without an attempt, whatever
// `resend.enabled` says.
//
// While the consumer cannot keep up (the queue stays full because producers
// are waiting), the value it has just taken is dropped with an ERROR line,
// one line per value; a capacity of 0 drops every value.
//
// A batcher belongs to a pipeline (pipeline.h), whose sender, windows and
// buffer state (`BatchRoute`) it uses; `ReceiveDataCache` is the process's
// pipeline's.
//
// Thread-safety: `AddData` may be called from any number of tasks. The
// batcher's mutex is held for the whole of a send, pauses included, so one
// send runs at a time and the consumer waits for it; the mutex comes before
// every lock taken by the sends and the buffer files (the file-state
// registry's among them). Settings are read at each use, except the queue
// capacity and the timer period, fixed when the tasks start, and the buffer
// directories when the route fixes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/buffer_state.h"
#include "agent/cache/receive_queue.h"
#include "agent/cache/sender.h"
#include "agent/cache/window.h"
#include "common/base/thread_annotations.h"
#include "common/base/timer_queue.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

// What a batcher sends through and stores into; the three objects must
// outlive it.
struct BatchRoute {
  Sender* sender = nullptr;
  Windows* windows = nullptr;
  BufferState* buffers = nullptr;
  // The buffer directories; unset: resend.datadir and resend.datadirgray,
  // read at each send.
  std::optional<std::string> dataDir;
  std::optional<std::string> dataDirGray;
};

// The process's pipeline's sender, windows and buffer state, the buffer
// directories as configured.
BatchRoute ProcessRoute();

class ReceiveData {
 public:
  // A batcher with an empty batch and a receive queue of `queueLen` values
  // (a negative one counts as 0), sending and storing along `route`.
  ReceiveData(int64_t queueLen, BatchRoute route);
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // The producers' side: puts the value at the tail of the receive queue,
  // waiting while the queue is full.
  void AddData(MetricValue item);
  // Puts values of `items` from `from` on, in order, as long as they enter
  // without waiting, in one step; returns how many entered.
  size_t AddSome(std::vector<MetricValue>& items, size_t from);

  // Starts the consumer task (after a pause of 0-9 s) and returns.
  void StoreMetricValue(int64_t queueLen);

  // Starts the batch timer task (first tick `interval` s after the start,
  // its ticks from `timers`) and returns. An interval below 1 is taken as
  // 60 s.
  void PackageDataTimer(int64_t interval, common::TimerQueue& timers = common::Timers());

  // Appends a value to the batch (waits while a send runs).
  void appendData(MetricValue metricValue);

  // Sends the batch, stores it where a side did not take it, empties it and
  // evaluates the windows.
  void sendData();

  // The consumer's handling of values taken off the queue in order,
  // `lefts[i]` being the number of values the queue held right after the
  // take of `values[i]`: kept in the batch when that is below `queueLen`,
  // else dropped; a batch that reaches `package.size` is sent at once.
  void consume(std::vector<MetricValue>& values, const std::vector<size_t>& lefts,
               int64_t queueLen);
  void consumeOne(MetricValue v, size_t left, int64_t queueLen);
  // One tick of the batch timer.
  void onTick();

  // Values in the batch now.
  size_t BatchLen();
  ReceiveQueue& Queue() { return receiveQueue; }

 private:
  // Body of a send with the mutex held; returns the send's start second.
  int64_t sendLocked() AGENT_REQUIRES(mu_);
  // Appends the batch to the current buffer file of `dataFileAddr`.
  void startToStore(const std::string& dataFileAddr) AGENT_REQUIRES(mu_);

  const BatchRoute route_;
  common::Mutex mu_;                                     // the batcher's mutex
  std::vector<MetricValue> items AGENT_GUARDED_BY(mu_);  // the batch
  ReceiveQueue receiveQueue;
};

// Logs a negative `queueLen` and gives 0 for it; any other is given back.
int64_t CheckedQueueLen(int64_t queueLen);

// A new batcher on ProcessRoute(), never destroyed (its tasks run until the
// process ends). A negative `queueLen` is logged and taken as 0.
ReceiveData* NewReceiveData(int64_t queueLen);

// The process's pipeline's batcher, set when start-up builds that pipeline;
// nullptr before.
extern std::atomic<ReceiveData*> ReceiveDataCache;

}  // namespace agent::cache
