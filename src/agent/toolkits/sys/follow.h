// A follower of a growing text file, as the kernel-log watcher reads the
// system log.
//
// `FileFollower` reads the file from its start and hands out its lines one by
// one (without the line end), then waits for more. A last line without a line
// end is held until it is complete. When the file is renamed or removed and a
// new one takes its name (rotation), the rest of the old file is read first,
// then the new file from its start (while the name is missing the old file
// is still read); when the file shrinks below what was read
// (truncation), it is read again from its start. A held incomplete line is
// handed out as it is when its file is rotated or truncated, since nothing
// will complete it. While the file does not exist the follower waits for it.
// The follower's own notes (waiting, re-opening) go to standard error; a file
// that exists but cannot be opened is reported once on standard output and
// tried again.
//
// The follower polls (every `poll`); it is used by one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

namespace agent::sys {

class FileFollower {
 public:
  explicit FileFollower(std::string path,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(250));
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Waits for the next line. False only when `stop` (if given) became true.
  bool Next(std::string& line, const std::atomic<bool>* stop = nullptr);

 private:
  bool openFile();
  void closeFile();
  // Ends a held incomplete line, so it is handed out as it is.
  void endHeldLine();

  std::string path_;
  std::chrono::milliseconds poll_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  off_t offset_ = 0;
  std::string buf_;
  size_t pos_ = 0;  // start of the unread part of buf_
  bool waitingNoted_ = false;
  bool openErrorNoted_ = false;
  bool everOpened_ = false;
};

}  // namespace agent::sys
