// gRPC failures as error values.
//
// A failed call reads "rpc error: code = <name> desc = <message>" wherever it
// is logged or answered, with the code's CamelCase name (DeadlineExceeded,
// Unavailable, ...). Pure functions, callable from any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "common/base/error.h"

namespace agent::rpc {

// "OK", "Canceled", ..., "Unauthenticated"; "Code(<n>)" for a number outside
// the known codes.
std::string CodeName(grpc::StatusCode code);

// No error for an OK status; otherwise "rpc error: code = <name> desc = <message>".
common::Error StatusError(const grpc::Status& status);

}  // namespace agent::rpc
