#include "agent/toolkits/sys/exec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/base/thread.h"
#include "common/base/thread_annotations.h"

extern char** environ;

namespace agent::sys {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The signal names of a child's wait status.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    default:
      return "signal " + std::to_string(sig);
  }
}

common::Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return common::Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return common::Error(s);
  }
  return common::Error("unexpected wait status " + std::to_string(status));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Every signal, the C library's own real-time signals included: sigfillset
// leaves those out, and the spawn code then sets them to "ignored" in the
// child, a disposition that survives exec.
void allSignals(sigset_t* set) {
  sigfillset(set);
  constexpr int bits = 8 * sizeof(unsigned long);
  auto* words = reinterpret_cast<unsigned long*>(set);
  for (int sig = 1; sig < SIGRTMIN; ++sig) words[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
}

}  // namespace

common::Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return common::Error("exec: \"" + program + "\": executable file not found in $PATH");
}

// What the waiting shares between the caller's thread and the waiting task.
// The descriptors and the read error belong to whoever does the work (the
// one that set `driving`, or the task once `handedOff` is set); everything
// else is guarded by the mutex.
struct Child::State {
  pid_t pid = 0;
  size_t limit = 0;
  int fds[2] = {-1, -1};  // read ends of stdout and stderr
  int pidFd = -1;         // readable once the child ended
  common::Error readErr;

  common::Mutex mu;
  std::condition_variable cv;
  bool driving AGENT_GUARDED_BY(mu) = false;
  bool handedOff AGENT_GUARDED_BY(mu) = false;
  bool reaped AGENT_GUARDED_BY(mu) = false;
  bool done AGENT_GUARDED_BY(mu) = false;
  bool overflow AGENT_GUARDED_BY(mu) = false;
  common::Error result AGENT_GUARDED_BY(mu);
  std::string out AGENT_GUARDED_BY(mu);
  std::string err AGENT_GUARDED_BY(mu);

  ~State() {
    closeFd(fds[0]);
    closeFd(fds[1]);
    closeFd(pidFd);
  }

  // Reads both outputs to their end, then waits for the child's end and reaps
  // it; true once done. False when `deadline` passed first (the work goes on
  // at the next call). Only the one doing the work calls it.
  bool Pump(Deadline deadline);
  // The waiting task takes the work over; it must not be running yet and
  // nobody may be doing the work. Called under the lock.
  void HandOff(const std::shared_ptr<State>& self) AGENT_REQUIRES(mu);

 private:
  // The child has ended (or is waited for here): reaps it and publishes the
  // result.
  void reap();
  void readOne(int i, char* buf, size_t size);
};

void Child::State::readOne(int i, char* buf, size_t size) {
  ssize_t got = ::read(fds[i], buf, size);
  if (got > 0) {
    bool overflowNow = false;
    {
      common::MutexLock lock(mu);
      std::string& sink = i == 0 ? out : err;
      size_t n = static_cast<size_t>(got);
      if (limit > 0 && sink.size() + n > limit) {
        // Keep what fits, drop the rest, and end the child: its output
        // would otherwise grow without bound in the agent's memory.
        n = limit - sink.size();
        overflowNow = !overflow;
        overflow = true;
      }
      sink.append(buf, n);
    }
    // Not reaped yet (only the one doing this work reaps it), so the group
    // is still ours.
    if (overflowNow) ::kill(-pid, SIGKILL);
  } else if (got == 0) {
    closeFd(fds[i]);
  } else if (errno != EINTR && errno != EAGAIN) {
    if (readErr.ok())
      readErr = common::Error("read |" + std::to_string(i + 1) + ": " + ErrnoText(errno));
    closeFd(fds[i]);
  }
}

bool Child::State::Pump(Deadline deadline) {
  char buf[16384];
  for (;;) {
    pollfd pfd[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfd[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    const bool reading = n > 0;
    if (!reading) {
      if (pidFd < 0) {
        reap();
        return true;
      }
      pfd[n++] = {pidFd, POLLIN, 0};
    }
    timespec limit{};
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(ns / 1000000000);
      limit.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int r = ::ppoll(pfd, static_cast<nfds_t>(n), deadline ? &limit : nullptr, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (reading) readErr = common::Error("poll: " + ErrnoText(errno));
      closeFd(fds[0]);
      closeFd(fds[1]);
      // The end of the child is then waited for without the pidfd.
      closeFd(pidFd);
      continue;
    }
    if (r == 0) return false;
    if (!reading) {
      reap();
      return true;
    }
    for (int k = 0; k < n; ++k) {
      if (pfd[k].revents != 0) readOne(which[k], buf, sizeof buf);
    }
  }
}

void Child::State::reap() {
  // Wait for the end without reaping, so that the group id stays taken (and a
  // time-out kill stays safe) until the lock below is held.
  siginfo_t info{};
  int wr;
  do {
    wr = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (wr < 0 && errno == EINTR);

  {
    common::MutexLock lock(mu);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    reaped = true;
    if (got < 0) {
      result = common::Error("wait: " + ErrnoText(errno));
    } else {
      result = waitStatusError(status);
      if (result.ok() && !readErr.ok()) result = readErr;
    }
    done = true;
  }
  cv.notify_all();
}

void Child::State::HandOff(const std::shared_ptr<State>& self) {
  handedOff = true;
  try {
    common::StartThread("spawn-wait", [self] { (void)self->Pump(std::nullopt); });
  } catch (const std::system_error& e) {
    // Without a waiting task nobody would read the pipes or reap the child:
    // end it here and report the run as failed.
    ::kill(-pid, SIGKILL);
    closeFd(fds[0]);
    closeFd(fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    result = common::Error(std::string("start waiting task: ") + e.what());
    done = true;
  }
}

std::shared_ptr<Child> Child::Start(const Command& cmd) {
  std::shared_ptr<Child> c(new Child());
  c->s_ = std::make_shared<State>();
  State& st = *c->s_;
  auto fail = [&](common::Error err) {
    c->startErr_ = err;
    // Nobody else holds the child yet; the lock is for the analysis.
    common::MutexLock lock(st.mu);
    st.result = std::move(err);
    st.done = true;
    return c;
  };

  auto resolved = LookPath(cmd.Program);
  if (!resolved.ok()) {
    c->path_ = cmd.Program;
    return fail(resolved.error());
  }
  c->path_ = *resolved;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
  };
  if ((cmd.CaptureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (cmd.CaptureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    common::Error err("pipe: " + ErrnoText(errno));
    closeAll();
    return fail(err);
  }

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.CaptureStdout) {
    posix_spawn_file_actions_adddup2(&s.actions, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (cmd.CaptureStderr) {
    posix_spawn_file_actions_adddup2(&s.actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors the agent opened without close-on-exec (or that another
  // thread opens while this one spawns) must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  sigset_t empty, all;
  sigemptyset(&empty);
  allSignals(&all);
  posix_spawnattr_setflags(&s.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, c->path_.c_str(), &s.actions, &s.attr, argv.data(), environ);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closeAll();
    return fail(common::Error("fork/exec " + c->path_ + ": " + ErrnoText(rc)));
  }
  c->pid_ = pid;
  st.pid = pid;
  st.limit = cmd.OutputLimit;
  st.fds[0] = outPipe[0];
  st.fds[1] = errPipe[0];
  // The child is not reaped yet, so its pid cannot be another process's.
  st.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (st.pidFd < 0) {
    // The end of the child can then only be waited for in a blocking call:
    // the waiting task does it from the start.
    common::MutexLock lock(st.mu);
    st.HandOff(c->s_);
  }
  return c;
}

Child::~Child() {
  if (!s_) return;
  common::MutexLock lock(s_->mu);
  // Nobody can be doing the work here (that takes a reference to the child):
  // an unfinished child goes to the waiting task, to be read and reaped.
  if (!s_->done && !s_->handedOff) s_->HandOff(s_);
}

std::optional<common::Error> Child::await(Deadline deadline, bool handOff) {
  State& st = *s_;
  common::UniqueLock lock(st.mu);
  for (;;) {
    if (st.done) return st.result;
    if (!st.driving && !st.handedOff) {
      st.driving = true;
      lock.unlock();
      const bool finished = st.Pump(deadline);
      lock.lock();
      st.driving = false;
      if (!finished && !st.done && handOff) st.HandOff(s_);
      // Others that wait may take the work over, or find it done.
      st.cv.notify_all();
      if (st.done) return st.result;
      return std::nullopt;
    }
    if (!deadline) {
      st.cv.wait(lock.native());
    } else if (st.cv.wait_until(lock.native(), *deadline) == std::cv_status::timeout) {
      if (st.done) return st.result;
      return std::nullopt;
    }
  }
}

common::Error Child::Wait() { return *await(std::nullopt, true); }

std::optional<common::Error> Child::WaitFor(std::chrono::nanoseconds d) {
  return await(std::chrono::steady_clock::now() + d, true);
}

bool Child::Done() { return await(std::chrono::steady_clock::now(), false).has_value(); }

common::Error Child::KillGroup(int sig) {
  if (pid_ <= 0) return common::Error("os: process not started");
  common::MutexLock lock(s_->mu);
  if (s_->reaped) return common::Error("os: process already finished");
  if (::kill(-pid_, sig) != 0) return common::Error(ErrnoText(errno));
  return {};
}

std::string Child::Stdout() const {
  common::MutexLock lock(s_->mu);
  return s_->out;
}

bool Child::OutputOverflow() const {
  common::MutexLock lock(s_->mu);
  return s_->overflow;
}

std::string Child::Stderr() const {
  common::MutexLock lock(s_->mu);
  return s_->err;
}

}  // namespace agent::sys
