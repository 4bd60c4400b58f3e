// Dialling the back end.
//
// Every connection is plaintext HTTP/2 and is dialled without waiting: the
// dial returns at once and the connection is made in the background (a call
// on it waits for it within its own deadline). Each connection has its own
// TCP connection (a local subchannel pool), so two connections to one
// address never share one.
//
// Pooled connections never use a proxy. Single-send connections (gray,
// string and relayed sends) follow the HTTPS proxy setting as single_send_proxy.h
// decides it. A dial fails only for an address that cannot name a service
// (empty, or without a port) or an unusable proxy setting.
//
// "Closing" a connection is dropping the last reference to it. Thread-safe.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/error.h"

namespace agent::rpc {

// Starts the gRPC runtime for the life of the process, without its backup
// poller (a wake-up every few milliseconds per idle channel, which the
// agent's event engine does not need). Call once at start-up, before any
// other thread exists (it sets and clears an environment variable) and
// before the first dial; dialling without it works, with the poller.
void InitGrpcRuntime();

common::Result<std::shared_ptr<grpc::Channel>> DialPooled(const std::string& addr);
common::Result<std::shared_ptr<grpc::Channel>> DialSingle(const std::string& addr);

// The deadline of a call that may take `seconds` (0 or less: already passed).
std::chrono::system_clock::time_point DeadlineAfter(int64_t seconds);

// DEADLINE_EXCEEDED ("Deadline Exceeded", as gRPC words it) when the
// context's deadline has passed, OK otherwise. gRPC may still complete a
// call whose deadline is exactly now, while a call whose deadline has passed
// must fail at once and send nothing: check before every call.
grpc::Status ExpiredDeadline(const grpc::ClientContext& ctx);

// A failed connection: in transient failure or shut down. Idle, connecting
// and ready connections are usable.
bool Failed(grpc::Channel& channel);

}  // namespace agent::rpc
