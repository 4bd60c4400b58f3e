#include "common/file/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace common::file {

bool IsExist(const std::string& fp) {
  struct stat st {};
  return ::stat(fp.c_str(), &st) == 0;
}

common::Result<std::string> ToString(const std::string& filePath) {
  std::FILE* f = std::fopen(filePath.c_str(), "rbe");
  if (!f) return common::ErrnoError("open", filePath, errno);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool bad = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (bad) return common::ErrnoError("read", filePath, err);
  return out;
}

common::Result<std::string> ToTrimString(const std::string& filePath) {
  auto r = ToString(filePath);
  if (!r.ok()) return r;
  const char* ws = " \t\n\r\v\f";
  std::string& s = *r;
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

common::Result<std::string> LineReader::ReadLine() {
  std::string line;
  bool any = false;
  if (mem_) {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return common::Error(kEOF);
    }
    size_t nl = text_.find('\n', pos_);
    if (nl == std::string::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      line = text_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    return line;
  }
  // One lock for the whole line instead of one per byte.
  ::flockfile(f_);
  int c;
  while ((c = getc_unlocked(f_)) != EOF) {
    any = true;
    if (c == '\n') {
      ::funlockfile(f_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.push_back(static_cast<char>(c));
  }
  int err = errno;
  bool failed = std::ferror(f_) != 0;
  ::funlockfile(f_);
  // Bytes before a read error come back first, as a last line; the error
  // follows on the next call.
  if (!any) {
    if (failed) return common::Error(common::ErrnoText(err));
    eof_ = true;
    return common::Error(kEOF);
  }
  return line;
}

}  // namespace common::file
