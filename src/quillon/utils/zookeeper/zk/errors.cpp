/*
 * Defines every error value of the client once, as a heap object reached through a reference that
 * is never deleted, and maps the codes in a server's reply header onto them. Connection and server
 * errors share values: code -112 yields ErrSessionExpired and -116 yields ErrClosing, the same
 * values the connection task reports itself, so a caller tests one value whatever produced it.
 */
#include "quillon/utils/zookeeper/zk/errors.h"

#include "common/base/strfmt.h"

namespace quillon::zk {

// Never destroyed (see errors.h).
const common::Error& ErrNoServer = *new common::Error("zk: could not connect to a server");
const common::Error& ErrConnectionClosed = *new common::Error("zk: connection closed");
const common::Error& ErrClosing = *new common::Error("zk: zookeeper is closing");
const common::Error& ErrSessionExpired =
    *new common::Error("zk: session has been expired by the server");

// Values for the numeric codes a server reply can carry; errCodeToError is the only place that
// ties a code to one of them.
const common::Error& ErrBadArguments = *new common::Error("invalid arguments");
const common::Error& ErrAPIError = *new common::Error("zk: api error");
const common::Error& ErrNoNode = *new common::Error("zk: node does not exist");
const common::Error& ErrNoAuth = *new common::Error("zk: not authenticated");
const common::Error& ErrBadVersion = *new common::Error("zk: version conflict");
const common::Error& ErrNoChildrenForEphemerals =
    *new common::Error("zk: ephemeral nodes may not have children");
const common::Error& ErrNodeExists = *new common::Error("zk: node already exists");
const common::Error& ErrNotEmpty = *new common::Error("zk: node has children");
const common::Error& ErrInvalidACL = *new common::Error("zk: invalid ACL specified");
const common::Error& ErrAuthFailed = *new common::Error("zk: client authentication failed");
const common::Error& ErrNothing = *new common::Error("zk: no server responsees to process");
const common::Error& ErrSessionMoved =
    *new common::Error("zk: session moved to another server, so operation is ignored");
const common::Error& ErrReconfigDisabled = *new common::Error(
    "attempts to perform a reconfiguration operation when reconfiguration feature is disabled");

// Raised by the client itself and never mapped from a server code: ErrInvalidPath for a refused
// path, ErrShortBuffer when an encode or decode runs out of room.
const common::Error& ErrInvalidPath = *new common::Error("zk: invalid path");
const common::Error& ErrShortBuffer = *new common::Error("zk: buffer too small");

common::Error errCodeToError(int32_t code) {
  switch (code) {
    // 0 is success: an empty error, the same `{}` the client returns for success elsewhere.
    case 0:
      return {};
    case -8:
      return ErrBadArguments;
    case -100:
      return ErrAPIError;
    case -101:
      return ErrNoNode;
    case -102:
      return ErrNoAuth;
    case -103:
      return ErrBadVersion;
    case -108:
      return ErrNoChildrenForEphemerals;
    case -110:
      return ErrNodeExists;
    case -111:
      return ErrNotEmpty;
    case -112:
      return ErrSessionExpired;
    case -114:
      return ErrInvalidACL;
    case -115:
      return ErrAuthFailed;
    case -116:
      return ErrClosing;
    case -117:
      return ErrNothing;
    case -118:
      return ErrSessionMoved;
    case -123:
      return ErrReconfigDisabled;
    // Any code not listed, positive ones included, gets a new error built on each call whose text
    // carries the number, e.g. -999 gives "unknown error: -999".
    default:
      return common::Error(common::Sprintf("unknown error: %v", code));
  }
}

}  // namespace quillon::zk
