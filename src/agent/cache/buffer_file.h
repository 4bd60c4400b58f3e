// Buffer files of the resend buffer: naming, making and appending.
//
// A buffer directory holds files named by the decimal text of a Unix second,
// each line the JSON form of one metric value. The batcher appends batches
// that could not be delivered (`StoreThroughBuff`) to the file chosen by
// `getDataFileName`; the replay (replay.h) reads the older ones back. The
// stamp of the pipeline's `BufferState` (buffer_state.h) remembers the second
// of the newest file that `getDataFileName` made, in either directory, so
// that both directories append to files of the same name while it is recent.
// The calls without a `BufferState` use the process's pipeline's.
//
// Appends come only from the batcher, one at a time under its mutex; each
// marks its file in the pipeline's file-state registry for as long as it runs, so the
// replay leaves it alone. An append starts with a line end when the file
// does not end with one (a writer that was killed half-way through a line),
// so a cut line never swallows the next whole one.
//
// Only regular files are buffer files. Anything else that bears a number's
// name (a named pipe, a device, a socket, a directory, a symbolic link) is
// never opened for reading or writing, never removed and never renamed: it
// is logged once, one line per entry, and left as it is. A batch whose file
// turns out to be such an entry goes to the next free name of its directory
// instead, and the remembered stamp moves on to it, so both directories
// follow.
//
// Thread-safety: every function may be called from any thread; the stamp is
// atomic.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/cache/buffer_state.h"
#include "common/base/error.h"
#include "common/file/file.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

// The Unix second, and so the name, of the buffer file that getDataFileName
// last made for the process's pipeline; 0 before the first
// (ProcessBufferState().stamp).
extern std::atomic<int64_t>& storeTimeStamp;

// True when the path can be examined.
inline bool PathExists(const std::string& path) { return common::file::IsExist(path); }

// Makes the file (mode 0640 before the umask) when it is missing and closes
// it. An existing file is left as it is: it may hold undelivered values. An
// existing entry that is no regular file is an error, and never followed or
// waited on.
common::Error CreateFile(const std::string& file_name);

// The name of the buffer file of `dataDir` to append to: the newest
// numerically named buffer file while it is no older than `resend.splittime`
// seconds, else a new empty file named by the current second, or by the
// first second after it whose name is free (which sets storeTimeStamp).
// Makes the directory when missing. "" on failure, logged; "" for an empty
// `dataDir` too, which would name files in the root directory.
std::string getDataFileName(BufferState& state, const std::string& dataDir);
std::string getDataFileName(const std::string& dataDir);

// Makes a new empty buffer file in `dir` named by the first second from
// `from` on whose name is not taken there, sets the stamp to it and gives
// its name; "" on failure (logged with `tag`).
std::string makeNextFreeFile(BufferState& state, const std::string& dir, int64_t from,
                             const char* tag);
std::string makeNextFreeFile(const std::string& dir, int64_t from, const char* tag);

// What became of an append.
enum class StoreOutcome {
  kStored,      // the values went to the file (those that could be written)
  kNotRegular,  // the path names no buffer file: nothing was written (logged once)
  kFailed,      // the file could not be opened; the values are lost (logged)
};

// Appends one JSON line per value to the file `path` (made, with its
// directory, when missing). Values that cannot be written as JSON (a Value
// that is not a finite number) and write errors are logged and skipped. A
// path in the root directory ("/<stamp>", from an empty buffer directory) is
// refused.
StoreOutcome StoreThroughBuff(BufferState& state, const std::string& path,
                              const std::vector<MetricValue>& pbArr);
StoreOutcome StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& pbArr);

// ---- shared with the replay ----

// The number a buffer file name stands for: an optional sign and decimal
// digits. The error reads as the agent's other number errors do:
// `strconv.ParseInt: parsing "x": invalid syntax`.
common::Result<int64_t> parseFileNumber(const std::string& name);

// The names of the entries of a directory ("." and ".." left out).
common::Result<std::vector<std::string>> listDir(const std::string& dir);

// Makes a directory and its missing parents (mode 0750 before the umask).
common::Error makeDirAll(const std::string& dir);

// "<op> <path>: <reason of errno>".
common::Error pathError(const std::string& op, const std::string& path, int err);

// What an entry is when it is no buffer file ("named pipe", "symbolic link",
// "directory", ...); "" for a regular file with at most one link.
std::string irregularKind(const struct stat& st);

// An opened buffer file, or why there is none.
struct BufferOpen {
  int fd = -1;            // the file, when opened
  std::string irregular;  // set when the path names no buffer file (irregularKind)
  common::Error err;      // set when the open failed for another reason
};

// Opens `path` with `flags` (O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC
// added; mode 0640 when created), but only a buffer file: an entry of
// another kind is not opened at all, or closed again at once when it took the
// place of one during the open. O_NONBLOCK is cleared on the file given back.
BufferOpen openBufferFile(const std::string& path, int flags);

// Logs, once for as long as the entry stays, that `dir`/`name` is no buffer
// file and is left alone: "<tag> Skip <path>: <kind>, not a buffer file".
void logIrregularOnce(const char* tag, const std::string& dir, const std::string& name,
                      const struct stat& st);
// Forgets what was logged for the names of `dir` that are not in `listed`.
void pruneIrregular(const std::string& dir, const std::vector<std::string>& listed);

}  // namespace agent::cache
