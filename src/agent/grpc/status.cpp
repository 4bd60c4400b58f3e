/*
 * Turns gRPC statuses into the agent's error values, naming each code through a table indexed by
 * its numeric value.
 */
#include "agent/grpc/status.h"

#include <array>
#include <string_view>

namespace agent::rpc {

std::string CodeName(grpc::StatusCode code) {
  // Entries must follow grpc::StatusCode numbering from 0 to 16, because the numeric code is used
  // as the index.
  static constexpr std::array<std::string_view, 17> names = {
      "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated",
  };
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(names.size())) return std::string(names[n]);
  // A number outside the table, e.g. 20, becomes "Code(20)".
  return "Code(" + std::to_string(n) + ")";
}

common::Error StatusError(const grpc::Status& status) {
  // An OK status yields a default-constructed error, which the caller treats as no error.
  if (status.ok()) return {};
  return common::Error("rpc error: code = " + CodeName(status.error_code()) +
                       " desc = " + status.error_message());
}

}  // namespace agent::rpc
