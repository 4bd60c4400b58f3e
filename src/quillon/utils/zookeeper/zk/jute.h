// The record encoding of the ZooKeeper client protocol (Jute).
//
// Fields are written one after the other, big-endian, without tags or
// padding: int 4 bytes, long 8, boolean 1 (any non-zero byte reads true),
// string and buffer as an int length and the bytes (a buffer may be absent:
// length -1), vector as an int count and the elements. `Encoder` writes into
// a caller's fixed buffer and `Decoder` reads from a received packet; both
// keep the first failure (`ErrShortBuffer`: the record does not fit, or a
// length or count runs past the end of the packet) and do nothing after it.
// A decoder checks every length and count against the bytes that remain
// before it allocates anything, so a forged count costs no memory. One
// encoder or decoder belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace quillon::zk {

class Encoder {
 public:
  Encoder(uint8_t* buf, size_t capacity) : buf_(buf), cap_(capacity) {}

  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  void String(std::string_view s);
  void Buffer(std::string_view b);
  void AbsentBuffer();
  void StringVector(const std::vector<std::string>& v);

  // Bytes written so far.
  size_t size() const { return n_; }
  const common::Error& error() const { return err_; }

 private:
  uint8_t* room(size_t n);

  uint8_t* buf_;
  size_t cap_;
  size_t n_ = 0;
  common::Error err_;
};

class Decoder {
 public:
  Decoder(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  int32_t Int();
  int64_t Long();
  bool Bool();
  std::string String();
  // An absent buffer (negative length) reads as empty.
  std::string Buffer();
  std::vector<std::string> StringVector();

  size_t remaining() const { return n_ - off_; }
  size_t consumed() const { return off_; }
  const common::Error& error() const { return err_; }

 private:
  const uint8_t* take(size_t n);

  const uint8_t* p_;
  size_t n_;
  size_t off_ = 0;
  common::Error err_;
};

// A record of the protocol: its fields in order, in both directions.
struct Record {
  virtual ~Record() = default;
  virtual void Encode(Encoder& e) const = 0;
  virtual void Decode(Decoder& d) = 0;
};

// Big-endian helpers for the 4-byte packet length.
void PutUint32(uint8_t* p, uint32_t v);
uint32_t GetUint32(const uint8_t* p);

}  // namespace quillon::zk
