#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "agent/startup/startup.h"
#include "quillon/log/log.h"
#include "quillon/log/stderr_logger.h"

namespace agent::startup {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // The pipe is non-blocking: a second signal while the first is unread is
  // dropped, as a queue of one would drop it.
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}
}  // namespace

void InstallSignalWait() {
  if (signalPipe[0] < 0) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) ::sigaction(s, &sa, nullptr);
}

int WaitSignal() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;
  }
}

bool stop() {
  InstallSignalWait();
  int signo = WaitSignal();
  common::Signal sig{signo};
  quillon::log::StdPrintf("[main] stop begin.Signal: %v\n", sig);
  quillon::log::INFOF("[main] stop agent.Signal: %v\n", sig);
  return true;
}

}  // namespace agent::startup
