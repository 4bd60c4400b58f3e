// The one way the process ends.
//
// `Exit` flushes stdout and stderr and calls _exit(status): static destructors
// never run, so detached tasks that still use process-wide objects cannot
// meet a destroyed one. Any thread may call it.
#pragma once

namespace common {

[[noreturn]] void Exit(int status);

// Sets the process-wide stream and signal conventions: stdout line-buffered,
// stderr unbuffered, SIGPIPE ignored. Called once at the start of main.
void InitProcess();

}  // namespace common
