// Threads the agent starts for its own tasks.
//
// Every such thread carries a name (what ps -L, top -H, gdb and
// /proc/<pid>/task/<tid>/comm show), so an operator can tell what each of the
// agent's threads is for. `StartThread` also gives the task a stack sized to
// what the agent's own tasks need instead of the 8 MiB default. Both functions
// may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace common {

// The stack of a task started by StartThread. The agent's tasks keep their
// buffers on the heap; this leaves room for gRPC, protobuf and the regular
// expression libraries below them. Sanitizer builds keep the default stack,
// since their instrumentation grows every frame.
inline constexpr std::size_t kTaskStackSize = 256 * 1024;

// Names the calling thread; the kernel keeps the first 15 bytes.
void SetThreadName(std::string_view name);

// Runs `fn` on a new detached thread named `name`. When the sized stack cannot
// be had, the thread starts with the default one (and a thread that cannot be
// started at all ends the process, as std::thread does).
void StartThread(std::string_view name, std::function<void()> fn);

}  // namespace common
