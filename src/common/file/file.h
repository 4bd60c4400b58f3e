// Small file and line helpers used by the agent core and the collectors.
// All functions are stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace common::file {

// True when the path's status can be read (it exists and may be examined).
bool IsExist(const std::string& fp);

// The whole file as text, or the read error ("open <path>: <reason>").
common::Result<std::string> ToString(const std::string& filePath);

// The whole of a regular file of at most `maxBytes` bytes. Anything else is
// refused before it is read: a directory ("read <path>: is a directory"),
// another kind of file such as a device or a pipe ("read <path>: not a
// regular file"), a larger file ("read <path>: larger than <max> bytes").
common::Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// The names of the entries of a directory ("." and ".." left out), in the
// order the directory gives them; "open <dir>: <reason>" or
// "readdirent <dir>: <reason>" on failure.
common::Result<std::vector<std::string>> ListDir(const std::string& dir);

// Makes a directory and its missing parents with `mode` (before the umask),
// as `mkdir -p` does. An existing directory is success; an existing entry of
// another kind is "mkdir <path>: not a directory". A directory made meanwhile
// by someone else counts as made.
common::Error MakeDirAll(const std::string& dir, mode_t mode);

// As ToString, with leading and trailing white space removed.
common::Result<std::string> ToTrimString(const std::string& filePath);

// A buffered line reader over a FILE* or an in-memory text.
class LineReader {
 public:
  explicit LineReader(std::FILE* f) : f_(f) {}
  explicit LineReader(std::string text) : text_(std::move(text)), mem_(true) {}

  // The next whole line without its line end ("\n" or "\r\n"), however long.
  // At the end of the input: ok() false with an empty line and `eof()` true.
  // A last line without a line end comes back normally; the next call is EOF.
  // A read error after some bytes of a line returns those bytes first and
  // the error on the next call. One reader belongs to one thread at a time;
  // it does not own the FILE*.
  common::Result<std::string> ReadLine();
  bool eof() const { return eof_; }

 private:
  std::FILE* f_ = nullptr;
  std::string text_;
  size_t pos_ = 0;
  bool mem_ = false;
  bool eof_ = false;
};

// The error text ReadLine gives at the end of the input.
inline constexpr const char* kEOF = "EOF";

inline common::Result<std::string> ReadLine(LineReader& r) { return r.ReadLine(); }
inline common::Result<std::string> ReadLineNew(LineReader& r) { return r.ReadLine(); }

}  // namespace common::file
