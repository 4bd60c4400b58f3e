#include "quillon/utils/zookeeper/zk/errors.h"

#include "common/base/strfmt.h"

namespace quillon::zk {

const common::Error ErrNoServer("zk: could not connect to a server");
const common::Error ErrConnectionClosed("zk: connection closed");
const common::Error ErrClosing("zk: zookeeper is closing");
const common::Error ErrSessionExpired("zk: session has been expired by the server");

const common::Error ErrBadArguments("invalid arguments");
const common::Error ErrAPIError("zk: api error");
const common::Error ErrNoNode("zk: node does not exist");
const common::Error ErrNoAuth("zk: not authenticated");
const common::Error ErrBadVersion("zk: version conflict");
const common::Error ErrNoChildrenForEphemerals("zk: ephemeral nodes may not have children");
const common::Error ErrNodeExists("zk: node already exists");
const common::Error ErrNotEmpty("zk: node has children");
const common::Error ErrInvalidACL("zk: invalid ACL specified");
const common::Error ErrAuthFailed("zk: client authentication failed");
const common::Error ErrNothing("zk: no server responsees to process");
const common::Error ErrSessionMoved("zk: session moved to another server, so operation is ignored");
const common::Error ErrReconfigDisabled(
    "attempts to perform a reconfiguration operation when reconfiguration feature is disabled");

const common::Error ErrInvalidPath("zk: invalid path");
const common::Error ErrShortBuffer("zk: buffer too small");

common::Error errCodeToError(int32_t code) {
  switch (code) {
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
    default:
      return common::Error(common::Sprintf("unknown error: %v", code));
  }
}

}  // namespace quillon::zk
