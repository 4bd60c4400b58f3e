/*
 * Implements the batcher's path from the receive queue to sent or stored batches. The consumer
 * thread takes runs of values off the queue, `consume` appends them under `mu_`, and `sendLocked`
 * runs as soon as the batch reaches `package.size`. The timer's worker thread does the same for a
 * non-empty batch through `onTick`. `sendLocked` tries the transfer side and then the gray side,
 * and falls back to `startToStore`, which appends the batch to the current numbered buffer file or
 * to a new one. After every send the windows are evaluated with the send's start second and the
 * mutex released.
 */
#include "agent/cache/batcher.h"

#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "agent/cache/buffer_file.h"
#include "agent/cache/counters.h"
#include "agent/cache/sender.h"
#include "agent/cache/window.h"
#include "agent/config/config.h"
#include "common/base/clock.h"
#include "common/base/random.h"
#include "common/base/strfmt.h"
#include "common/base/thread.h"
#include "common/base/timer_queue.h"
#include "quillon/log/log.h"

namespace agent::cache {

namespace log = quillon::log;

std::atomic<ReceiveData*> ReceiveDataCache{nullptr};

namespace {

// The settings of one send, read when it begins.
struct SendSettings {
  bool resendEnabled = false;
  std::string dataDir;
  std::string dataDirGray;
  std::string gray;
};

// The configured directory is read only when the route leaves that directory unset; a directory
// fixed by the route replaces it below.
SendSettings readSendSettings(const BatchRoute& route) {
  SendSettings s = config::Read([&route](const config::GlobalConfig& c) {
    return SendSettings{c.Resender.Enabled, route.dataDir ? "" : c.Resender.Datadir,
                        route.dataDirGray ? "" : c.Resender.Datadirgray, c.Transfer.Gray};
  });
  if (route.dataDir) s.dataDir = *route.dataDir;
  if (route.dataDirGray) s.dataDirGray = *route.dataDirGray;
  return s;
}

int64_t packageSize() {
  return config::Read([](const config::GlobalConfig& c) { return c.Package.Size; });
}

}  // namespace

BatchRoute ProcessRoute() {
  return BatchRoute{&DefaultSender(), &ProcessWindows(), &ProcessBufferState(), std::nullopt,
                    std::nullopt};
}

// A negative length gives capacity 0 here without a log line; only `NewReceiveData` logs it,
// through `CheckedQueueLen`.
ReceiveData::ReceiveData(int64_t queueLen, BatchRoute route)
    : route_(std::move(route)), receiveQueue(queueLen > 0 ? static_cast<size_t>(queueLen) : 0) {}

int64_t CheckedQueueLen(int64_t queueLen) {
  if (queueLen < 0) {
    log::ERRORF("[cache][NewReceiveData] package.queuelen %d is negative, using 0\n", queueLen);
    return 0;
  }
  return queueLen;
}

ReceiveData* NewReceiveData(int64_t queueLen) {
  return new ReceiveData(CheckedQueueLen(queueLen), ProcessRoute());
}

void ReceiveData::AddData(MetricValue item) { receiveQueue.Put(std::move(item)); }

size_t ReceiveData::AddSome(std::vector<MetricValue>& items, size_t from) {
  return receiveQueue.PutSome(items, from);
}

void ReceiveData::appendData(MetricValue metricValue) {
  common::MutexLock lock(mu_);
  items.push_back(std::move(metricValue));
}

size_t ReceiveData::BatchLen() {
  common::MutexLock lock(mu_);
  return items.size();
}

void ReceiveData::consume(std::vector<MetricValue>& values, const std::vector<size_t>& lefts,
                          int64_t queueLen) {
  // Read once per call, before the lock, so a change in the settings takes effect from the next
  // run.
  int64_t size = packageSize();
  common::UniqueLock lock(mu_);
  for (size_t i = 0; i < values.size(); ++i) {
    // A remaining count at or above `queueLen` means the queue stayed full. For example, with
    // `queueLen` 100 and a left count of 100 the value is dropped. With `queueLen` 0 every value
    // is dropped.
    if (static_cast<int64_t>(lefts[i]) >= queueLen) {
      log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
      continue;
    }
    items.push_back(std::move(values[i]));
    if (static_cast<int64_t>(items.size()) >= size) {
      int64_t startTime = sendLocked();
      // The windows are evaluated without the mutex, and the lock is taken again for the rest of
      // the run.
      lock.unlock();
      route_.windows->Evaluate(startTime);
      lock.lock();
    }
  }
}

void ReceiveData::consumeOne(MetricValue v, size_t left, int64_t queueLen) {
  std::vector<MetricValue> values;
  values.push_back(std::move(v));
  consume(values, {left}, queueLen);
}

void ReceiveData::StoreMetricValue(int64_t queueLen) {
  common::StartThread("batch-consumer", [this, queueLen] {
    // The start is spread over 0 to 9 seconds, and the console line marks it.
    common::SleepFor(std::chrono::seconds(common::RandInt(10)));
    std::fputs("[cache][PackageDataTimer] start consumer data.\n", stdout);
    std::vector<MetricValue> taken;
    std::vector<size_t> lefts;
    for (;;) {
      // Values are taken in runs that at most complete the batch, so that a
      // send comes right after the take of its last value, as if each value
      // were taken alone, and the queue's lock is taken once per run.
      int64_t size = packageSize();
      // The room defaults to 1 for the case where the batch already holds `package.size` values or
      // more after the size was lowered; the one value taken then triggers the send. With a size
      // of 1000 and 998 values held, the room is 2.
      size_t room = 1;
      {
        common::MutexLock lock(mu_);
        if (size > static_cast<int64_t>(items.size())) {
          room = static_cast<size_t>(size) - items.size();
        }
      }
      receiveQueue.TakeUpTo(room, &taken, &lefts);
      consume(taken, lefts, queueLen);
      taken.clear();
      lefts.clear();
    }
  });
}

void ReceiveData::onTick() {
  int64_t startTime = 0;
  {
    common::MutexLock lock(mu_);
    if (items.empty()) return;
    startTime = sendLocked();
  }
  route_.windows->Evaluate(startTime);
}

void ReceiveData::PackageDataTimer(int64_t interval, common::TimerQueue& timers) {
  if (interval < 1) {
    log::WARNF("[cache][PackageDataTimer] package.frequency %d is below 1, using 60s\n", interval);
    interval = 60;
  }
  // A send can take long (attempts, pauses): the ticks are run on a thread
  // of their own, one waiting at most while a send runs.
  auto* worker = new common::TickWorker("batch-timer", [this] { onTick(); });
  const auto period = std::chrono::seconds(interval);
  // The first tick comes one full period after now, never at once.
  timers.Every(period, common::MonotonicNow() + period, [worker] { worker->Tick(); });
}

void ReceiveData::sendData() {
  int64_t startTime = 0;
  {
    common::MutexLock lock(mu_);
    startTime = sendLocked();
  }
  route_.windows->Evaluate(startTime);
}

int64_t ReceiveData::sendLocked() {
  int64_t startTime = common::UnixNow();
  Windows& w = *route_.windows;
  Sender& sender = *route_.sender;
  w.ReqCount.fetch_add(1);
  SendSettings s = readSendSettings(route_);

  // An open window stores the batch without any attempt, and `resend.enabled` is not consulted.
  if (w.TransferOpen(startTime)) {
    startToStore(s.dataDir);
  } else {
    for (int attempt = 0; attempt < 3; ++attempt) {
      PauseBeforeAttempt(attempt, TransferRetryNum);
      // The attempt number is passed on, so the sender can tell a first attempt from a retry.
      if (sender.Update(items, attempt).ok()) {
        w.SuccessCount.fetch_add(1);
        break;
      }
      w.FailedCount.fetch_add(1);
      log::ERROR("[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry ", attempt);
      // The batch is stored only after the third failure and only with resend enabled; otherwise
      // it is lost when it is cleared below.
      if (attempt == 2 && s.resendEnabled) startToStore(s.dataDir);
    }
  }

  if (w.GrayOpen(startTime)) {
    std::fputs(
        common::Sprintf("===>[gray] reqNum: %d, success: %d, failed: %d, StartSleepTime: "
                        "%d, sleep time: %d\n",
                        w.ReqCount.load(), w.SuccessCountGray.load(), w.FailedCountGray.load(),
                        w.StartSleepTimeGray.load(), w.SleepTimeGray.load())
            .c_str(),
        stdout);
    startToStore(s.dataDirGray);
  } else if (!s.gray.empty()) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      PauseBeforeAttempt(attempt, TransferGrayRetryNum);
      if (sender.UpdateGray(items).ok()) {
        w.SuccessCountGray.fetch_add(1);
        break;
      }
      w.FailedCountGray.fetch_add(1);
      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
      if (attempt == 2 && s.resendEnabled) startToStore(s.dataDirGray);
    }
  }

  // The batch is emptied whether it was sent, stored or dropped.
  items.clear();
  return startTime;
}

void ReceiveData::startToStore(const std::string& dataFileAddr) {
  if (dataFileAddr.empty()) {
    // "/<stamp>" in the root directory would never be replayed.
    log::ERRORF("[cache][startToStore] empty buffer directory, %d values dropped\n", items.size());
    return;
  }
  int64_t splitTime =
      config::Read([](const config::GlobalConfig& c) { return c.Resender.Splittime; });
  BufferState& buffers = *route_.buffers;
  int64_t stamp = buffers.stamp.load();
  std::string name;
  // A recent stamp is reused without listing the directory. With a split time of 300 and a stamp
  // of 1700000000, the time 1700000250 reuses the stamp and 1700000301 looks for a file.
  if (stamp != 0 && common::UnixNow() - stamp <= splitTime) {
    name = std::to_string(stamp);
  } else {
    name = getDataFileName(buffers, dataFileAddr);
    // When no file can be found or made, a stale stamp is still used rather than dropping the
    // batch.
    if (name.empty() && stamp != 0) name = std::to_string(stamp);
  }
  if (name.empty()) {
    log::ERRORF("[cache][startToStore] no buffer file in %s, %d values dropped\n", dataFileAddr,
                items.size());
    return;
  }
  // An entry of another kind under the file's name (a pipe, a directory, a
  // link) takes no values: the batch goes to the next free name, which the
  // stamp then remembers. The bound only matters while something keeps
  // putting such entries in the way.
  for (int tries = 0; tries < 5; ++tries) {
    if (StoreThroughBuff(buffers, dataFileAddr + "/" + name, items) != StoreOutcome::kNotRegular) {
      return;
    }
    auto n = parseFileNumber(name);
    // After an entry of another kind, the search resumes at the next number. A name that does not
    // parse ends the loop.
    name = n.ok() ? makeNextFreeFile(buffers, dataFileAddr, *n + 1, "[cache][startToStore]") : "";
    if (name.empty()) break;
  }
  log::ERRORF("[cache][startToStore] no buffer file in %s, %d values dropped\n", dataFileAddr,
              items.size());
}

}  // namespace agent::cache
