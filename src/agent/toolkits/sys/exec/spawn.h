// The one way the agent starts a child process.
//
// `Child::Start` runs a program in a clean setting that does not depend on the
// state of the agent: the child leads a process group of its own (so that a
// time-out can kill everything it started), its signal mask is empty and every
// signal has its default action (the agent ignores SIGPIPE and blocks its
// shutdown signals for its own signal wait), stdin is /dev/null, and no
// descriptor beyond 0, 1 and 2 is inherited. Standard output and standard error
// are either collected or discarded; collected ones are read concurrently by
// the child's waiting task until end of file, so a child that fills one pipe
// while the agent waits on the other cannot deadlock.
//
// Waiting reads both outputs to their end, then reaps the child and publishes
// the result. A caller of `Wait` or `WaitFor` does this work itself while it
// waits, so that the common run (start, wait, done) needs no thread of its
// own; the waiting task (a thread) takes the work over when a `WaitFor` gives
// up at its time limit, when the last reference to the child goes before it
// was reaped, or from the start when the kernel cannot watch the child's exit
// through a pidfd. One side does the work at a time; the others wait for it.
// The child is reaped only under the same lock that `KillGroup` takes, so a
// signal never reaches a process (or group) that was reaped and whose id may
// have been reused; a pid of 0 or less is never signalled.
//
// A program that cannot be started does not make `Start` fail: the child then
// holds its start error, which `Wait` returns at once.
//
// A `Child` is shared between the caller and the runner of cmd_timeout.h
// through std::shared_ptr; all its methods are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

// What to run and where its output goes.
struct Command {
  // Program name or path; a name without "/" is looked up in PATH.
  std::string Program;
  // Arguments after the program name (argv[1] on).
  std::vector<std::string> Args;
  // true: collected into memory; false: sent to /dev/null.
  bool CaptureStdout = true;
  bool CaptureStderr = false;
  // Bytes kept of each collected output; 0 keeps everything. A child that
  // writes more to either is killed with its whole group at once (its wait
  // then reads "signal: killed") and `OutputOverflow` tells why.
  size_t OutputLimit = 0;
};

// The text of an errno value, as the agent's error lines write it
// ("no such process", "permission denied"); the one helper lives in
// common/base/error.h.
using common::ErrnoText;

// The whole path of the program as Start would run it ("sh" gives "/usr/bin/sh"
// or "/bin/sh" by PATH), or the error that a lookup in PATH gives.
common::Result<std::string> LookPath(const std::string& program);

class Child {
 public:
  // Starts the command. Never null.
  static std::shared_ptr<Child> Start(const Command& cmd);

  // The program path resolved at start (the program text itself when the
  // lookup failed).
  const std::string& Path() const { return path_; }
  // The child's pid, which is also its process group id; 0 when not started.
  pid_t Pid() const { return pid_; }
  // The error that kept the child from starting, or none.
  const common::Error& StartError() const { return startErr_; }

  // Blocks until the child has ended, has been reaped and both outputs were
  // read to their end. None for exit status 0; otherwise "exit status N",
  // "signal: killed" and the like, the start error, or a read failure.
  common::Error Wait();
  // As Wait, giving up after `d`; no value when the child is still running.
  std::optional<common::Error> WaitFor(std::chrono::nanoseconds d);
  // True once Wait would return without blocking (it reads what the child
  // wrote so far and whether it ended, without waiting for either).
  bool Done();

  // Sends `sig` to the child's whole process group. Refused (with an error,
  // nothing sent) when the child never started or was already reaped.
  common::Error KillGroup(int sig);

  // Copies of what was collected so far (everything, once Wait returned).
  std::string Stdout() const;
  std::string Stderr() const;
  // True when an output passed Command::OutputLimit (the child was killed).
  bool OutputOverflow() const;

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

 private:
  // The outputs, the result and the waiting (spawn.cpp); shared with the
  // waiting task once it runs.
  struct State;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  Child() = default;
  // The result, waiting until the deadline (none: no limit) and doing the
  // work while nobody else does; no value at the deadline. With `handOff`,
  // work not finished at the deadline goes to the waiting task.
  std::optional<common::Error> await(Deadline deadline, bool handOff);

  std::string path_;
  pid_t pid_ = 0;
  common::Error startErr_;
  std::shared_ptr<State> s_;
};

}  // namespace agent::sys
