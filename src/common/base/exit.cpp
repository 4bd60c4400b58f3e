/*
 * Ends the process after flushing both the C++ streams and the C streams, because _exit skips the
 * flushing that exit would do.
 */
#include "common/base/exit.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

namespace common {

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void InitProcess() {
  // Buffering is set before anything is written, since setvbuf must come before any other
  // operation on the stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace common
