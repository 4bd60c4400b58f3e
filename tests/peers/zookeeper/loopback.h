// Small loopback helpers for the ZooKeeper test peers. Only 127.0.0.1 is ever
// bound or dialled.
#pragma once

#include <chrono>
#include <string>

namespace peers {

// A TCP port on 127.0.0.1 that was free a moment ago (nothing listens on it
// afterwards, so a dial to it is refused).
int FreeLoopbackPort();

// A listening socket on 127.0.0.1:port (0 = any free port); -1 on failure.
int ListenLoopback(int port, int* boundPort);

// A blocking connection to 127.0.0.1:port, or -1.
int DialLoopback(int port);

// "127.0.0.1:<port>".
std::string LoopbackAddress(int port);

// Waits until fd is readable (or closed by the peer); false on timeout.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);

}  // namespace peers
