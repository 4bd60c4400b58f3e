// A file of /proc that one reader takes again and again (the once-a-second
// samplers and the collectors).
//
// Files of procfs build their content afresh on every read from offset 0, so
// a `ProcFile` keeps the descriptor it opened and reads it again with pread at
// offset 0: no open and close per sample. A failed read closes the descriptor
// and the same call opens the path once more. Files on any other file system
// (a test tree standing in for /proc, whose files may be renamed or replaced)
// are opened, read and closed on every call, so that the current file is
// always the one read. The path goes through the host root on every read; a
// changed root opens the new path.
//
// Read hands the parser a view of the whole content, valid only during the
// call. One ProcFile may be shared between threads: Read serialises its
// callers.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "common/base/error.h"
#include "common/base/thread_annotations.h"

namespace common::file {

class ProcFile {
 public:
  // `path` is the host path ("/proc/stat"), before the host root.
  explicit ProcFile(std::string path);
  ~ProcFile();
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // Reads the whole file and returns parse(text). A failed open or read
  // returns its error ("open <path>: <reason>", "read <path>: <reason>")
  // without calling parse; the parser's result type must be constructible
  // from a common::Error (common::Error or a common::Result).
  template <class F>
  auto Read(F&& parse) -> std::invoke_result_t<F, std::string_view> {
    common::MutexLock lock(mu_);
    auto text = readLocked();
    if (!text.ok()) return text.error();
    return parse(*text);
  }

  // Whether a descriptor is held now (tests).
  bool HeldForTest();

 private:
  common::Result<std::string_view> readLocked() AGENT_REQUIRES(mu_);
  void closeLocked() AGENT_REQUIRES(mu_);

  common::Mutex mu_;
  const std::string path_;
  std::string opened_ AGENT_GUARDED_BY(mu_);  // the full path that fd_ was opened as
  int fd_ AGENT_GUARDED_BY(mu_) = -1;
  // Its size is the capacity; the content is the first len bytes.
  std::string buf_ AGENT_GUARDED_BY(mu_);
};

}  // namespace common::file
