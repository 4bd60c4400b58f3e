// The user-space call stacks of threads of this process, for the profiling
// route that lists the running tasks.
//
// Each thread asked is sent a signal (SIGURG, which nothing else in the agent
// uses); its handler records the thread's backtrace into a slot that was set
// aside for it and does nothing else that is not safe in a signal handler.
// A thread that has the signal blocked (as the C library's spawn does while
// it starts a child) or still pending is not asked; one that cannot answer
// in time (stopped, or blocking the signal just then) is given up on when
// the time limit passes. Either way its stack is empty, and a later answer
// goes nowhere. Slots are never freed, so a handler that answers late never
// writes to freed memory.
//
// The signal interrupts blocking system calls of the threads asked; it is
// installed with SA_RESTART, and the agent's own waits go on after EINTR.
//
// Thread-safe: concurrent calls take their turns.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace agent::http {

struct ThreadStack {
  // The instruction the thread was interrupted at, then the return addresses
  // of its callers, innermost first. Empty when the thread did not answer.
  std::vector<uintptr_t> frames;
};

// The stacks of the threads `tids` of this process, in the order given,
// waiting at most `limit` for all of them together.
std::vector<ThreadStack> ThreadStacks(const std::vector<pid_t>& tids,
                                      std::chrono::milliseconds limit);

}  // namespace agent::http
