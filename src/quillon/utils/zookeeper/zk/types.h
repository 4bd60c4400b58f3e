// States, events and limits of the ZooKeeper client.
//
// A client reports every state it enters, and every watch notification it
// receives, as an `Event` on its event stream; a one-shot watch queue gets one
// `Event` when its watch fires or is cancelled. State and event-type values
// that are not in the tables below are kept as received (a notification
// carries the server's own session state) and read "unknown state" and
// "Unknown". Plain values: safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace quillon::zk {

enum State : int32_t {
  StateUnknown = -1,
  StateDisconnected = 0,
  StateConnecting = 1,
  StateAuthFailed = 4,
  StateConnectedReadOnly = 5,
  StateSaslAuthenticated = 6,
  StateExpired = -112,
  StateConnected = 100,
  StateHasSession = 101,
};

enum EventType : int32_t {
  EventNodeCreated = 1,
  EventNodeDeleted = 2,
  EventNodeDataChanged = 3,
  EventNodeChildrenChanged = 4,
  EventSession = -1,
  EventNotWatching = -2,
};

// The name of a state ("StateHasSession"), or "unknown state".
std::string ToString(State s);
// The name of an event type ("EventNodeCreated"), or "Unknown".
std::string ToString(EventType t);

struct Event {
  EventType Type{};
  ::quillon::zk::State State{};
  std::string Path;
  common::Error Err;
  std::string Server;
};

inline constexpr int DefaultPort = 2181;
inline constexpr size_t eventChanSize = 6;
inline constexpr size_t sendChanSize = 16;
inline constexpr size_t bufferSize = 1572864;

// A byte buffer whose bytes start out undefined: a page of it becomes
// resident only once something is written there, so the two 1.5 MiB packet
// buffers of a connection cost what its packets use, not their capacity.
class PacketBuffer {
 public:
  explicit PacketBuffer(size_t size) : data_(new uint8_t[size]), size_(size) {}
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};
inline constexpr int32_t protocolVersion = 0;

// A received packet may declare at most this many bytes; a longer one is a
// protocol error that ends the connection, so that a broken or hostile peer
// cannot make the client reserve memory it never sends.
inline constexpr int32_t maxPacketSize = 64 << 20;

}  // namespace quillon::zk
