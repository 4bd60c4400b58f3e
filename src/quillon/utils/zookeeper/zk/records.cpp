/*
 * Gives each protocol record its field order on the wire. Encode and Decode of one record must
 * name the same fields in the same order, because nothing on the wire marks where a field starts.
 * A nested Stat is written inline with no length of its own. Once the Decoder fails, it does
 * nothing further, so the fields after the failure are not read from the packet.
 */
#include "quillon/utils/zookeeper/zk/records.h"

namespace quillon::zk {

void connectRequest::Encode(Encoder& e) const {
  e.Int(ProtocolVersion);
  e.Long(LastZxidSeen);
  e.Int(TimeOut);
  e.Long(SessionID);
  e.Buffer(Passwd);
}
void connectRequest::Decode(Decoder& d) {
  ProtocolVersion = d.Int();
  LastZxidSeen = d.Long();
  TimeOut = d.Int();
  SessionID = d.Long();
  Passwd = d.Buffer();
}

void connectResponse::Encode(Encoder& e) const {
  e.Int(ProtocolVersion);
  e.Int(TimeOut);
  e.Long(SessionID);
  e.Buffer(Passwd);
}
void connectResponse::Decode(Decoder& d) {
  ProtocolVersion = d.Int();
  TimeOut = d.Int();
  SessionID = d.Long();
  Passwd = d.Buffer();
}

void requestHeader::Encode(Encoder& e) const {
  e.Int(Xid);
  e.Int(Opcode);
}
void requestHeader::Decode(Decoder& d) {
  Xid = d.Int();
  Opcode = d.Int();
}

// An Int, a Long and an Int take 4 + 8 + 4 bytes, which is the 16 of responseHeaderSize; changing
// these fields means changing that constant.
void responseHeader::Encode(Encoder& e) const {
  e.Int(Xid);
  e.Long(Zxid);
  e.Int(Err);
}
void responseHeader::Decode(Decoder& d) {
  Xid = d.Int();
  Zxid = d.Long();
  Err = d.Int();
}

// Six longs and five ints make 68 bytes on the wire. In both replies that carry a Stat, it comes
// after the variable-length part.
void Stat::Encode(Encoder& e) const {
  e.Long(Czxid);
  e.Long(Mzxid);
  e.Long(Ctime);
  e.Long(Mtime);
  e.Int(Version);
  e.Int(Cversion);
  e.Int(Aversion);
  e.Long(EphemeralOwner);
  e.Int(DataLength);
  e.Int(NumChildren);
  e.Long(Pzxid);
}
void Stat::Decode(Decoder& d) {
  Czxid = d.Long();
  Mzxid = d.Long();
  Ctime = d.Long();
  Mtime = d.Long();
  Version = d.Int();
  Cversion = d.Int();
  Aversion = d.Int();
  EphemeralOwner = d.Long();
  DataLength = d.Int();
  NumChildren = d.Int();
  Pzxid = d.Long();
}

void getChildren2Request::Encode(Encoder& e) const {
  e.String(Path);
  e.Bool(Watch);
}
void getChildren2Request::Decode(Decoder& d) {
  Path = d.String();
  Watch = d.Bool();
}

void getChildren2Response::Encode(Encoder& e) const {
  e.StringVector(Children);
  Stat.Encode(e);
}
// The child list is read first, so a list that runs past the packet leaves the Decoder failed and
// Stat.Decode reads nothing.
void getChildren2Response::Decode(Decoder& d) {
  Children = d.StringVector();
  Stat.Decode(d);
}

void getDataRequest::Encode(Encoder& e) const {
  e.String(Path);
  e.Bool(Watch);
}
void getDataRequest::Decode(Decoder& d) {
  Path = d.String();
  Watch = d.Bool();
}

void getDataResponse::Encode(Encoder& e) const {
  e.Buffer(Data);
  Stat.Encode(e);
}
// An absent data buffer (length -1) arrives as an empty string, the same as a zero-length one.
void getDataResponse::Decode(Decoder& d) {
  Data = d.Buffer();
  Stat.Decode(d);
}

void setWatchesRequest::Encode(Encoder& e) const {
  e.Long(RelativeZxid);
  e.StringVector(DataWatches);
  e.StringVector(ExistWatches);
  e.StringVector(ChildWatches);
}
void setWatchesRequest::Decode(Decoder& d) {
  RelativeZxid = d.Long();
  DataWatches = d.StringVector();
  ExistWatches = d.StringVector();
  ChildWatches = d.StringVector();
}

void watcherEvent::Encode(Encoder& e) const {
  e.Int(Type);
  e.Int(State);
  e.String(Path);
}
// Type and State stay raw ints here; Conn::deliverWatchEvent casts them to the enums.
void watcherEvent::Decode(Decoder& d) {
  Type = d.Int();
  State = d.Int();
  Path = d.String();
}

}  // namespace quillon::zk
