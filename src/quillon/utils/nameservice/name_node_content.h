// The instance record of a service instance: the data of one child node under
// a service's ZooKeeper path, encoded in the Protocol Buffers wire format as
// the proto2 message brisca.vorn.NameNodeContent:
//
//   ip       = 1   string  required   key 0x0a
//   port     = 10  uint32  required   key 0x50
//   reserved = 20  bytes   optional   key 0xa2 0x01
//
// `DecodeNameNodeContent` reads such data strictly, because a record that
// decodes is handed to the delivery code as a dialable address: fields may
// come in any order, the last occurrence of a field wins, fields of other
// numbers are skipped (groups included), and the decoding fails on bytes that
// are not a valid encoding (a length past the end, a varint past 64 bits), a
// known field carried with the wrong wire type, a missing `ip` or `port` (so
// empty data fails), an empty `ip`, and a `port` of 0 or above 65535. The
// generated message type is laxer on the wire type and the varint; on every
// record that passes these checks both read the same values.
//
// Plain values and a pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace quillon::nameservice {

struct NameNodeContent {
  std::optional<std::string> ip;
  std::optional<uint32_t> port;
  std::optional<std::string> reserved;

  // "" / 0 / empty bytes for an absent field.
  std::string GetIp() const { return ip.value_or(""); }
  uint32_t GetPort() const { return port.value_or(0); }
  std::string GetReserved() const { return reserved.value_or(""); }
};

common::Result<NameNodeContent> DecodeNameNodeContent(std::string_view data);

}  // namespace quillon::nameservice
