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
// A replayer belongs to a pipeline (pipeline.h), whose sender and file-state
// registry it uses; the calls without them use the process's pipeline's.
// A pass runs in steps: the directory is listed (`listBuffer`, which only
// looks), what the listing found is settled (`settleListing`: entries that
// are no buffer files are logged, expired files removed), and then each file
// is replayed: its lines read and decoded, gathered into batches and
// delivered, and the file removed once all of it was delivered. The patient
// retry of a batch takes the same two steps before it looks for a newer
// file; the look itself changes nothing.
//
// While a full batch is sent, the lines after it are read and decoded into
// the next batch on a thread of the replayer's own ("replay-decode",
// "replay-gray-dec"; it lives while a pass, or a ReadThroughBuff call, runs
// and is started by the first batch decoded ahead). That changes
// nothing anyone else sees: the lines that do not decode are counted and
// logged only when their batch's turn comes (after the batch before it was
// delivered and paused for), and never when the file is given up first; the
// file's end is looked at, and the file removed, only after it.
//
// Thread-safety: each `Replayer` belongs to one task. Different replayers,
// and the batcher, may run at the same time. A replayer takes the file-state
// registry's locks only, never the batcher's mutex, and calls nothing that
// logs or sends while it holds one; its decoding thread only reads the open
// file and decodes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/cache/file_state.h"
#include "agent/cache/sender.h"
#include "common/base/error.h"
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

// What one look at a buffer directory found, entry by entry in the
// directory's order.
struct BufferListing {
  enum class Kind {
    kInvalidName,  // not a number's name (`error` says why)
    kIrregular,    // no buffer file (`st` says what it is)
    kExpired,      // older than resend.retentiontime: to be removed
  };
  struct Entry {
    Kind kind;
    std::string name;
    common::Error error;
    struct stat st;
  };
  bool listed = false;             // false: missing, or not listable (logged)
  std::vector<std::string> names;  // every name the directory held
  std::vector<Entry> entries;      // the names that call for settling
  // Numbers of the files older than resend.splittime (and not expired) on
  // which no append ran, ascending.
  std::vector<int64_t> replayable;
};

// Looks at `dataDir` as it is at `nowTime`: removes and logs nothing (only
// a directory that cannot be listed is logged).
BufferListing listBuffer(FileStateRegistry& registry, int64_t nowTime, const std::string& dataDir);

// Settles what `listing` found, in its order: logs the entries with a
// number's name that are no buffer files, and the names that are no
// numbers; removes each expired file unless an append began on it or it was
// replaced since (a failed removal is logged).
void settleListing(FileStateRegistry& registry, const std::string& dataDir,
                   const BufferListing& listing);

// The numbers of the replayable files of `dataDir` in ascending order (see
// above), after settling the listing: removes the files older than
// `resend.retentiontime` seconds on the way. Empty when the directory is
// missing or cannot be listed (logged).
std::vector<int64_t> getFileNameArr(FileStateRegistry& registry, int64_t nowTime,
                                    const std::string& dataDir);
std::vector<int64_t> getFileNameArr(int64_t nowTime, const std::string& dataDir);

// Up to three attempts at one replayed batch ("gray": UpdateGary; "": Update
// with the attempt number). True when delivered.
bool sendData(Sender& sender, const std::vector<MetricValue>& value, const std::string& direct);
bool sendData(const std::vector<MetricValue>& value, const std::string& direct);

class Replayer {
 public:
  // A replayer of `dataDir` sending through `sender` and minding the appends
  // of `registry`; both must outlive it.
  Replayer(std::string dataDir, ReplaySide side, Sender& sender, FileStateRegistry& registry);
  // On the process's pipeline's sender and registry.
  Replayer(std::string dataDir, ReplaySide side);

  // One pass over the directory: every replayable file, newest first, until
  // one is not delivered whole.
  void Pass();

  // Replays one file; true when all of it was delivered and it was removed.
  bool ReadThroughBuff(const std::string& path);

  // The patient retry of one batch: false as soon as a newer replayable file
  // exists, else true once delivered.
  bool persistentSend(const std::vector<MetricValue>& mvs, int64_t waitSeconds);

  // The directory's replayable files, after settling its listing (the
  // step that removes the expired files).
  std::vector<int64_t> settledFiles();

  // True when the newest of `files` (ascending) is not LatestFileName: a
  // newer replayable file exists. Only looks.
  bool newerFileIn(const std::vector<int64_t>& files) const;

  int64_t LatestFileName() const { return LatestFileName_; }
  const std::string& direct() const { return direct_; }
  const std::string& dataDir() const { return dataDir_; }
  ReplaySide side() const { return side_; }

 private:
  class Batch;
  // What the files of one pass are decoded with: two batches, whose
  // messages keep their storage from file to file, and the decoding thread.
  class Decoding;
  // Sends the batch (a first try, then the patient retry) and empties it;
  // true when delivered.
  bool deliver(Batch& batch);
  // ReadThroughBuff with the pass's `decoding`.
  bool readThrough(const std::string& path, Decoding& decoding);

  const std::string dataDir_;
  const ReplaySide side_;
  const std::string direct_;  // "gray" or ""
  Sender& sender_;
  FileStateRegistry& registry_;
  int64_t LatestFileName_ = 0;
};

// Starts the replay task of `replayer`, which must never be destroyed, and
// returns (see FillPointTimmer); an empty directory is logged and starts
// nothing.
void StartReplayTask(
    Replayer* replayer,
    const std::function<void(std::function<void()>)>& everySecond = common::EverySecond);

// Starts the replay task of `dataDir` on the process's pipeline's sender and
// registry and returns. Its check joins the
// once-a-second work (`everySecond` adds it there; common::EverySecond by
// default): a pass begins at the first check at least 1 s after the start
// and at least 1 s after the end of the last pass, for ever. The passes run
// on a thread of their own ("replay", "replay-gray"); the check wakes no pass
// while the directory is missing or empty.
void FillPointTimmer(
    const std::string& dataDir, ReplaySide side,
    const std::function<void(std::function<void()>)>& everySecond = common::EverySecond);

}  // namespace agent::cache
