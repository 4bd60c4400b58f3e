// A follower of a growing text file, as the kernel-log watcher reads the
// system log.
//
// `FileFollower` reads the file from its start and hands out its lines one by
// one (without the line end), then waits for more. A last line without a line
// end is held until it is complete. While the file does not exist the
// follower waits for it. What it promises:
// - Every line is handed out at most once per time it was written, in file
//   order; a line handed out is never taken back.
// - Rotation (the file renamed or removed and a new one made under its name):
//   the old file stays open and is read to its end before the new one is
//   read from its start, so what was written to the old file before the
//   follower noticed the new one is never lost; while the name is missing the
//   old file is still read. The directory is watched (inotify), so a new file
//   is opened as soon as it takes the name, and files that took the name one
//   after the other are read in that order, each to its end; only a file
//   that has the name for less time than the follower needs to wake (or,
//   where the directory cannot be watched, less than one poll) can be missed.
// - Truncation (the file emptied in place, and maybe written again): noticed
//   when the file is shorter than what was read or its first bytes (up to
//   4 KiB) changed, also when it was written longer than before between two
//   looks; it is then read again from its start. Bytes read after the
//   truncation but before it was noticed are dropped, never handed out, so
//   no line is handed out twice across it. A rewrite that keeps the first
//   bytes and the length passes unnoticed.
// - A held incomplete line is handed out as it is when its file is rotated
//   or truncated, since nothing will complete it.
// - A line longer than kMaxLine is cut: its first kMaxLine bytes are handed
//   out once its line end arrives, the rest is dropped and counted in one
//   WARN line of the process log; the follower never holds more than
//   kMaxLine bytes of one line.
// The follower's own notes (waiting, re-opening) go to standard error; a file
// that exists but cannot be opened is reported once on standard output and
// tried again.
//
// The follower polls the file for new data (every `poll`); it is used by one
// thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace agent::sys {

class FileFollower {
 public:
  static constexpr size_t kMaxLine = size_t{1} << 20;

  explicit FileFollower(std::string path,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Waits for the next line. False only when `stop` (if given) became true.
  bool Next(std::string& line, const std::atomic<bool>* stop = nullptr);

 private:
  struct File {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  enum class Read { kData, kEnd, kTruncated };

  bool openFile();
  void closeFile();
  void startFile(const File& f);
  // Drains the directory's events; true when one may concern our name.
  bool nameEvents();
  void watchDir();
  // Opens the name when it holds a file other than the current one and the
  // ones queued, and queues it.
  void lookAtName();
  Read readChunk();
  bool prefixHolds();
  void restartTruncated();
  void take(const char* p, size_t n);
  void endDrop();
  // Ends a held incomplete line, so it is handed out as it is.
  void endHeldLine();
  void wait();

  std::string path_, dir_, base_;
  std::chrono::milliseconds poll_;
  File cur_;
  off_t offset_ = 0;
  std::string prefix_;     // the current file's first bytes as read
  std::deque<File> next_;  // files that took the name after cur_, oldest first
  int notify_ = -1;
  bool watching_ = false;
  std::string buf_;
  size_t pos_ = 0;   // start of the unread part of buf_
  size_t scan_ = 0;  // buf_ from pos_ up to here holds no line end
  bool dropping_ = false;
  uint64_t dropped_ = 0;
  bool waitingNoted_ = false;
  bool openErrorNoted_ = false;
  bool everOpened_ = false;
};

}  // namespace agent::sys
