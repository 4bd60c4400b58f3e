/*
 * Validates a back-end address before dialling: it rejects empty input, passes on SplitHostPort's
 * errors and requires a non-empty port.
 */
#include "agent/grpc/address.h"

namespace agent::rpc {

common::Error CheckAddress(std::string_view addr) {
  if (addr.empty()) return common::Error("empty address");
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  if (hp->second.empty())
    return common::Error("address " + std::string(addr) + ": missing port in address");
  return {};
}

}  // namespace agent::rpc
