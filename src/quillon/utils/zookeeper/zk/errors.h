// The error values of the ZooKeeper client.
//
// Each value is made once and callers compare what they receive with it
// (`err == zk::ErrNoNode`). The server's error codes map onto them through
// `errCodeToError`; codes that the client does not know become an error
// reading "unknown error: <code>". The values are immutable and may be read
// from any thread. They are never destroyed: the client's tasks still hand
// them out while a process that returns from main runs its exit handlers.
#pragma once

#include <cstdint>

#include "common/base/error.h"

namespace quillon::zk {

// Connection and session.
extern const common::Error& ErrNoServer;          // "zk: could not connect to a server"
extern const common::Error& ErrConnectionClosed;  // "zk: connection closed"
extern const common::Error& ErrClosing;           // "zk: zookeeper is closing" (code -116)
// "zk: session has been expired by the server" (code -112)
extern const common::Error& ErrSessionExpired;

// Server error codes.
extern const common::Error& ErrBadArguments;             // -8
extern const common::Error& ErrAPIError;                 // -100
extern const common::Error& ErrNoNode;                   // -101
extern const common::Error& ErrNoAuth;                   // -102
extern const common::Error& ErrBadVersion;               // -103
extern const common::Error& ErrNoChildrenForEphemerals;  // -108
extern const common::Error& ErrNodeExists;               // -110
extern const common::Error& ErrNotEmpty;                 // -111
extern const common::Error& ErrInvalidACL;               // -114
extern const common::Error& ErrAuthFailed;               // -115
extern const common::Error& ErrNothing;                  // -117
extern const common::Error& ErrSessionMoved;             // -118
extern const common::Error& ErrReconfigDisabled;         // -123

// Requests and encoding.
extern const common::Error& ErrInvalidPath;  // "zk: invalid path"
extern const common::Error& ErrShortBuffer;  // "zk: buffer too small"

// The error of a reply header's code: no error for 0.
common::Error errCodeToError(int32_t code);

}  // namespace quillon::zk
