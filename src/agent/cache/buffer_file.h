// Buffer files of the resend buffer: naming, making and appending.
//
// A buffer directory holds files named by the decimal text of a Unix second,
// each line the JSON form of one metric value. The batcher appends batches
// that could not be delivered (`StoreThroughBuff`) to the file chosen by
// `getDataFileName`; the replay (replay.h) reads the older ones back. The
// stamp `storeTimeStamp` remembers the second of the newest file that
// `getDataFileName` made, in either directory, so that both directories
// append to files of the same name while it is recent.
//
// Appends come only from the batcher, one at a time under its mutex; each
// marks its file in the file-state registry for as long as it runs, so the
// replay leaves it alone. An append starts with a line end when the file
// does not end with one (a writer that was killed half-way through a line),
// so a cut line never swallows the next whole one.
//
// Thread-safety: every function may be called from any thread; the stamp is
// atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/file/file.h"
#include "tessal3/tessal3.pb.h"

namespace agent::cache {

using MetricValue = tessal3::TransferRequest::MetricValue;

// The Unix second, and so the name, of the buffer file that getDataFileName
// last made; 0 before the first.
extern std::atomic<int64_t> storeTimeStamp;

// True when the path can be examined.
inline bool PathExists(const std::string& path) { return common::file::IsExist(path); }

// Makes the file (mode 0640 before the umask) when it is missing and closes
// it. An existing file is left as it is: it may hold undelivered values.
common::Error CreateFile(const std::string& file_name);

// The name of the buffer file of `dataDir` to append to: the newest
// numerically named file while it is no older than `resend.splittime`
// seconds, else a new empty file named by the current second (which sets
// storeTimeStamp). Makes the directory when missing. "" on failure, logged.
std::string getDataFileName(const std::string& dataDir);

// Appends one JSON line per value to the file `path` (made, with its
// directory, when missing). Values that cannot be written as JSON (a Value
// that is not a finite number) and write errors are logged and skipped.
void StoreThroughBuff(const std::string& path, const std::vector<MetricValue>& pbArr);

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

}  // namespace agent::cache
