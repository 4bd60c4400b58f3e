/*
 * Turns the State and EventType enums into the text of their enumerator names. A value that
 * matches no case, such as a raw int from a watch event cast to the enum, gets a fixed fallback
 * text instead.
 */
#include "quillon/utils/zookeeper/zk/types.h"

namespace quillon::zk {

std::string ToString(State s) {
  switch (s) {
    case StateUnknown:
      return "StateUnknown";
    case StateDisconnected:
      return "StateDisconnected";
    case StateConnecting:
      return "StateConnecting";
    case StateAuthFailed:
      return "StateAuthFailed";
    case StateConnectedReadOnly:
      return "StateConnectedReadOnly";
    case StateSaslAuthenticated:
      return "StateSaslAuthenticated";
    case StateExpired:
      return "StateExpired";
    case StateConnected:
      return "StateConnected";
    case StateHasSession:
      return "StateHasSession";
  }
  // Reached for a State value outside the listed enumerators, for example a server state number
  // this client does not define.
  return "unknown state";
}

std::string ToString(EventType t) {
  switch (t) {
    case EventNodeCreated:
      return "EventNodeCreated";
    case EventNodeDeleted:
      return "EventNodeDeleted";
    case EventNodeDataChanged:
      return "EventNodeDataChanged";
    case EventNodeChildrenChanged:
      return "EventNodeChildrenChanged";
    case EventSession:
      return "EventSession";
    case EventNotWatching:
      return "EventNotWatching";
  }
  // Reached for an EventType outside the six listed cases.
  return "Unknown";
}

}  // namespace quillon::zk
