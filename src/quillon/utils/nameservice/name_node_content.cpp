#include "quillon/utils/nameservice/name_node_content.h"

#include "common/base/strfmt.h"

namespace quillon::nameservice {

namespace {

constexpr uint64_t kMaxFieldNumber = (uint64_t{1} << 29) - 1;
// The generated code refuses to nest deeper than this, so unknown groups are
// skipped only that deep.
constexpr int kMaxGroupDepth = 100;
// The longest length the generated parser takes (INT_MAX less its 16 bytes
// of slop).
constexpr uint64_t kMaxLength = 0x7fffffff - 16;

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Never destroyed: tasks may use them while the process exits.
const common::Error& kTruncated =
    *new common::Error("proto: NameNodeContent: unexpected end of data");
const common::Error& kOverflow =
    *new common::Error("proto: NameNodeContent: variable-length integer overflow");
const common::Error& kBadFieldNumber =
    *new common::Error("proto: NameNodeContent: invalid field number");
const common::Error& kBadEndGroup =
    *new common::Error("proto: NameNodeContent: unmatched end of group");
const common::Error& kTooDeep =
    *new common::Error("proto: NameNodeContent: groups nested too deeply");

class Reader {
 public:
  explicit Reader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool done() const { return p_ == end_; }

  common::Error Varint(uint64_t* v) {
    uint64_t out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return kTruncated;
      auto b = static_cast<uint8_t>(*p_++);
      // The tenth byte may only carry the top bit of a 64-bit value.
      if (i == 9 && b > 1) return kOverflow;
      out |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = out;
        return {};
      }
    }
    return kOverflow;
  }

  // A key or a length: the generated parser reads these as 32-bit varints
  // of at most five bytes, a key keeping the low 32 bits, a length limited
  // to what a signed 32-bit size can carry less its parser's slop.
  common::Error Varint32(uint32_t* v, bool isLength) {
    uint64_t out = 0;
    for (int i = 0; i < 5; ++i) {
      if (p_ == end_) return kTruncated;
      auto b = static_cast<uint8_t>(*p_++);
      if (i == 4 && isLength && b >= 8) return kOverflow;
      out |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        if (isLength && out > kMaxLength) return kOverflow;
        *v = static_cast<uint32_t>(out);
        return {};
      }
    }
    return kOverflow;
  }

  common::Error Bytes(std::string_view* out) {
    uint32_t n = 0;
    if (common::Error e = Varint32(&n, true); !e.ok()) return e;
    if (n > static_cast<uint64_t>(end_ - p_)) return kTruncated;
    *out = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return {};
  }

  common::Error Skip(size_t n) {
    if (n > static_cast<size_t>(end_ - p_)) return kTruncated;
    p_ += n;
    return {};
  }

  // A key: the field number and the wire type.
  common::Error Key(uint64_t* number, int* wireType) {
    uint32_t key = 0;
    if (common::Error e = Varint32(&key, false); !e.ok()) return e;
    *number = key >> 3;
    *wireType = static_cast<int>(key & 7);
    if (*number == 0 || *number > kMaxFieldNumber) return kBadFieldNumber;
    if (*wireType > kFixed32) {
      return common::Error(
          common::Sprintf("proto: NameNodeContent: invalid wire type %d", *wireType));
    }
    return {};
  }

  // Skips the value of a field of another number. A group runs to the end
  // group of its own number.
  common::Error SkipValue(uint64_t number, int wireType, int depth) {
    switch (wireType) {
      case kVarint: {
        uint64_t v = 0;
        return Varint(&v);
      }
      case kFixed64:
        return Skip(8);
      case kFixed32:
        return Skip(4);
      case kBytes: {
        std::string_view v;
        return Bytes(&v);
      }
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return kTooDeep;
        for (;;) {
          uint64_t n;
          int wt;
          if (common::Error e = Key(&n, &wt); !e.ok()) return e;
          if (wt == kEndGroup) return n == number ? common::Error() : kBadEndGroup;
          if (common::Error e = SkipValue(n, wt, depth + 1); !e.ok()) return e;
        }
      }
      default:
        return kBadEndGroup;  // an end group that no group opened
    }
  }

 private:
  const char* p_;
  const char* end_;
};

common::Error wrongWireType(const char* field, int got, int want) {
  return common::Error(
      common::Sprintf("proto: bad wiretype for field brisca.vorn.NameNodeContent.%s: "
                      "got wiretype %d, want %d",
                      field, got, want));
}

common::Error missing(const char* field) {
  return common::Error(
      common::Sprintf("proto: required field brisca.vorn.NameNodeContent.%s not set", field));
}

}  // namespace

common::Result<NameNodeContent> DecodeNameNodeContent(std::string_view data) {
  NameNodeContent out;
  Reader r(data);
  while (!r.done()) {
    uint64_t number;
    int wt;
    if (common::Error e = r.Key(&number, &wt); !e.ok()) return e;
    switch (number) {
      case 1: {
        if (wt != kBytes) return wrongWireType("ip", wt, kBytes);
        std::string_view v;
        if (common::Error e = r.Bytes(&v); !e.ok()) return e;
        out.ip = std::string(v);
        break;
      }
      case 10: {
        if (wt != kVarint) return wrongWireType("port", wt, kVarint);
        uint64_t v = 0;
        if (common::Error e = r.Varint(&v); !e.ok()) return e;
        // A uint32 field keeps the low 32 bits of a longer varint.
        out.port = static_cast<uint32_t>(v);
        break;
      }
      case 20: {
        if (wt != kBytes) return wrongWireType("reserved", wt, kBytes);
        std::string_view v;
        if (common::Error e = r.Bytes(&v); !e.ok()) return e;
        out.reserved = std::string(v);
        break;
      }
      default:
        if (common::Error e = r.SkipValue(number, wt, 0); !e.ok()) return e;
    }
  }
  if (!out.ip) return missing("ip");
  if (!out.port) return missing("port");
  // What decodes is dialled: an address without host or port is no instance.
  if (out.ip->empty()) return common::Error("name node content: empty ip");
  if (*out.port == 0 || *out.port > 65535) {
    return common::Error(
        common::Sprintf("name node content: port %d out of range 1-65535", *out.port));
  }
  return out;
}

}  // namespace quillon::nameservice
