/*
 * Encodes and decodes the wire form of records: big-endian 4- and 8-byte integers, one-byte
 * booleans, and strings, buffers and string vectors as an int32 length or count followed by their
 * content. Encoder and Decoder each keep a sticky error: the first overrun sets ErrShortBuffer,
 * after which every write is skipped and every read returns a zero value, so callers check error()
 * once after a whole record.
 */
#include "quillon/utils/zookeeper/zk/jute.h"

#include <cstring>

#include "quillon/utils/zookeeper/zk/errors.h"

namespace quillon::zk {

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetUint32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

namespace {
void putUint64(uint8_t* p, uint64_t v) {
  PutUint32(p, static_cast<uint32_t>(v >> 32));
  PutUint32(p + 4, static_cast<uint32_t>(v));
}
uint64_t getUint64(const uint8_t* p) { return (uint64_t{GetUint32(p)} << 32) | GetUint32(p + 4); }
}  // namespace

uint8_t* Encoder::room(size_t n) {
  if (!err_.ok()) return nullptr;
  // Compared as n > cap_ - n_ rather than n_ + n > cap_, so a huge n cannot wrap the sum around
  // and pass the check.
  if (n > cap_ - n_) {
    err_ = ErrShortBuffer;
    return nullptr;
  }
  uint8_t* p = buf_ + n_;
  n_ += n;
  return p;
}

void Encoder::Int(int32_t v) {
  if (uint8_t* p = room(4)) PutUint32(p, static_cast<uint32_t>(v));
}

void Encoder::Long(int64_t v) {
  if (uint8_t* p = room(8)) putUint64(p, static_cast<uint64_t>(v));
}

void Encoder::Bool(bool v) {
  if (uint8_t* p = room(1)) *p = v ? 1 : 0;
}

void Encoder::String(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) {
    if (err_.ok()) err_ = ErrShortBuffer;
    return;
  }
  Int(static_cast<int32_t>(s.size()));
  // An empty string is just its zero length, 4 bytes in all.
  if (s.empty()) return;
  if (uint8_t* p = room(s.size())) std::memcpy(p, s.data(), s.size());
}

void Encoder::Buffer(std::string_view b) { String(b); }

// -1 marks an absent buffer, which Decoder::Buffer reads back as an empty string without setting
// an error.
void Encoder::AbsentBuffer() { Int(-1); }

void Encoder::StringVector(const std::vector<std::string>& v) {
  if (v.size() > static_cast<size_t>(INT32_MAX)) {
    if (err_.ok()) err_ = ErrShortBuffer;
    return;
  }
  Int(static_cast<int32_t>(v.size()));
  for (const std::string& s : v) String(s);
}

const uint8_t* Decoder::take(size_t n) {
  if (!err_.ok()) return nullptr;
  if (n > n_ - off_) {
    err_ = ErrShortBuffer;
    return nullptr;
  }
  const uint8_t* p = p_ + off_;
  off_ += n;
  return p;
}

int32_t Decoder::Int() {
  const uint8_t* p = take(4);
  return p ? static_cast<int32_t>(GetUint32(p)) : 0;
}

int64_t Decoder::Long() {
  const uint8_t* p = take(8);
  return p ? static_cast<int64_t>(getUint64(p)) : 0;
}

bool Decoder::Bool() {
  const uint8_t* p = take(1);
  return p && *p != 0;
}

std::string Decoder::String() {
  int32_t len = Int();
  if (!err_.ok()) return {};
  // Unlike Buffer, a negative length here is a decode error.
  if (len < 0) {
    err_ = ErrShortBuffer;
    return {};
  }
  const uint8_t* p = take(static_cast<size_t>(len));
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len))
           : std::string();
}

std::string Decoder::Buffer() {
  int32_t len = Int();
  if (!err_.ok() || len < 0) return {};
  const uint8_t* p = take(static_cast<size_t>(len));
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len))
           : std::string();
}

std::vector<std::string> Decoder::StringVector() {
  int32_t count = Int();
  if (!err_.ok()) return {};
  // Every element takes at least its 4-byte length: a count that the rest of
  // the packet cannot hold is refused before any room is made for it.
  if (count < 0 || static_cast<size_t>(count) > remaining() / 4) {
    err_ = ErrShortBuffer;
    return {};
  }
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(count));
  // Stops at the first failed element, and the check below then drops everything read, so a
  // partial vector is never returned.
  for (int32_t i = 0; i < count && err_.ok(); ++i) v.push_back(String());
  if (!err_.ok()) return {};
  return v;
}

}  // namespace quillon::zk
