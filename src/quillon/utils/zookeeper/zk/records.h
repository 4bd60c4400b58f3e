// The records and operation codes of the client protocol that the agent
// speaks, with the packet framing.
//
// Every packet, in either direction, is a 4-byte big-endian length and that
// many bytes. A request holds `requestHeader` and its record; a reply holds
// `responseHeader` and, when it carries no error, its record; the session
// handshake exchanges `connectRequest` and `connectResponse` without a header.
// Records are plain values; each encodes and decodes its fields in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillon/utils/zookeeper/zk/jute.h"

namespace quillon::zk {

inline constexpr int32_t opGetData = 4;
inline constexpr int32_t opPing = 11;
inline constexpr int32_t opGetChildren2 = 12;
inline constexpr int32_t opSetAuth = 100;  // credentials are never registered
inline constexpr int32_t opSetWatches = 101;
inline constexpr int32_t opClose = -11;

// Request ids with a meaning of their own.
inline constexpr int32_t watcherEventXid = -1;
inline constexpr int32_t pingXid = -2;

// Length of `responseHeader` on the wire.
inline constexpr size_t responseHeaderSize = 16;

struct connectRequest : Record {
  int32_t ProtocolVersion = 0;
  int64_t LastZxidSeen = 0;
  int32_t TimeOut = 0;
  int64_t SessionID = 0;
  std::string Passwd;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct connectResponse : Record {
  int32_t ProtocolVersion = 0;
  int32_t TimeOut = 0;
  int64_t SessionID = 0;
  std::string Passwd;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct requestHeader : Record {
  int32_t Xid = 0;
  int32_t Opcode = 0;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct responseHeader : Record {
  int32_t Xid = 0;
  int64_t Zxid = 0;
  int32_t Err = 0;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct Stat : Record {
  int64_t Czxid = 0;
  int64_t Mzxid = 0;
  int64_t Ctime = 0;
  int64_t Mtime = 0;
  int32_t Version = 0;
  int32_t Cversion = 0;
  int32_t Aversion = 0;
  int64_t EphemeralOwner = 0;
  int32_t DataLength = 0;
  int32_t NumChildren = 0;
  int64_t Pzxid = 0;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct getChildren2Request : Record {
  std::string Path;
  bool Watch = false;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct getChildren2Response : Record {
  std::vector<std::string> Children;
  zk::Stat Stat;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct getDataRequest : Record {
  std::string Path;
  bool Watch = false;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct getDataResponse : Record {
  std::string Data;
  zk::Stat Stat;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

struct setWatchesRequest : Record {
  int64_t RelativeZxid = 0;
  std::vector<std::string> DataWatches;
  std::vector<std::string> ExistWatches;
  std::vector<std::string> ChildWatches;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

// setWatchesResponse, closeRequest and closeResponse have no fields.
struct emptyRecord : Record {
  void Encode(Encoder&) const override {}
  void Decode(Decoder&) override {}
};

struct watcherEvent : Record {
  int32_t Type = 0;
  int32_t State = 0;
  std::string Path;
  void Encode(Encoder& e) const override;
  void Decode(Decoder& d) override;
};

}  // namespace quillon::zk
