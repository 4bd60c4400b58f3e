// The replay of the resend buffer.
//
// One replay task per buffer directory sends the values of its complete
// buffer files again, newest file first, in batches of 1000 values, through
// `Update` (the task of `resend.datadir`) or `UpdateGary` (the task of
// `resend.datadirgray`). A file is offered once it is older than
// `resend.splittime` seconds and no append runs on it; it is removed once all
// of it was delivered, and removed unsent once it is older than
// `resend.retentiontime` seconds. Lines that do not decode are counted
// (`UnmarshalFailedNum`), logged and skipped.
//
// The replay paces itself: 0-32 s after each delivered batch, 0-32 s and
// 0-999 ms after each delivered file. A batch that fails its three attempts
// is retried patiently (pauses of 0-32 s) until it is delivered or a newer
// replayable file exists, which ends the pass; the next pass begins with the
// newest file, and a file whose replay stopped is later replayed from its
// first line.
//
// Files and appends: the replay looks at a file's state and acts on it (age
// check, removal) with the file's registry entry locked (file_state.h), so no
// append begins meanwhile; a file that grew while it was read is read on to
// its new end before it is removed, so no appended line is lost.
//
// Only buffer files are replayed or removed: an entry named like one that is
// a named pipe, a device, a directory or a symbolic link is never
// opened, read, removed or renamed; it is logged once and left where it is.
//
// Thread-safety: each `Replayer` belongs to one task. Different replayers,
// and the batcher, may run at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/timer_queue.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

inline constexpr size_t fillDataPackageSize = 1000;  // values per replayed batch
inline constexpr int64_t baseTime = 5;
inline constexpr double percent = 0.15;
// Bound of the replay's pauses: 33, so they last 0-32 s.
inline constexpr int64_t waitTime = static_cast<int64_t>(baseTime / percent);

// Which service a replay task sends to.
enum class ReplaySide { kTransfer, kGray };

// The numbers of the replayable files of `dataDir` in ascending order (see
// above); removes the files older than `resend.retentiontime` seconds on the
// way. Empty when the directory is missing or cannot be listed (logged).
std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir);

// Up to three attempts at one replayed batch ("gray": UpdateGary; "": Update
// with the attempt number). True when delivered.
bool sendData(const std::vector<MetricValue>& value, const std::string& direct);

class Replayer {
 public:
  Replayer(std::string dataDir, ReplaySide side);

  // One pass over the directory: every replayable file, newest first, until
  // one is not delivered whole.
  void Pass();

  // Replays one file; true when all of it was delivered and it was removed.
  bool ReadThroughBuff(const std::string& path);

  // The patient retry of one batch: false as soon as a newer replayable file
  // exists, else true once delivered.
  bool persistentSend(const std::vector<MetricValue>& mvs, int64_t waitSeconds);

  // True when the newest replayable file is no longer LatestFileName.
  bool checkLatestFileChange();

  int64_t LatestFileName() const { return LatestFileName_; }
  const std::string& direct() const { return direct_; }

 private:
  const std::string dataDir_;
  const std::string direct_;  // "gray" or ""
  int64_t LatestFileName_ = 0;
};

// Starts the replay task of `dataDir` and returns. Its check joins the
// once-a-second work (`everySecond` adds it there; common::EverySecond by
// default): a pass begins at the first check at least 1 s after the start
// and at least 1 s after the end of the last pass, for ever. The passes run
// on a thread of their own ("replay", "replay-gray"); the check wakes no pass
// while the directory is missing or empty.
void FillPointTimmer(
    const std::string& dataDir, ReplaySide side,
    const std::function<void(std::function<void()>)>& everySecond = common::EverySecond);

}  // namespace agent::cache
