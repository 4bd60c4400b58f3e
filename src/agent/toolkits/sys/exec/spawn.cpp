#include "agent/toolkits/sys/exec/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/base/thread.h"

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

std::shared_ptr<Child> Child::Start(const Command& cmd) {
  std::shared_ptr<Child> c(new Child());
  auto fail = [&](common::Error err) {
    c->startErr_ = err;
    // Nobody else holds the child yet; the lock is for the analysis.
    common::MutexLock lock(c->mu_);
    c->result_ = std::move(err);
    c->done_ = true;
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

  try {
    common::StartThread("spawn-wait", [c, out = outPipe[0], err = errPipe[0],
                                       limit = cmd.OutputLimit] { waitTask(c, out, err, limit); });
  } catch (const std::system_error& e) {
    // Without a waiting task nobody would read the pipes or reap the child:
    // end it here and report the run as failed.
    ::kill(-pid, SIGKILL);
    closeAll();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    common::MutexLock lock(c->mu_);
    c->reaped_ = true;
    c->result_ = common::Error(std::string("start waiting task: ") + e.what());
    c->done_ = true;
  }
  return c;
}

void Child::waitTask(std::shared_ptr<Child> self, int outFd, int errFd, size_t limit) {
  common::Error readErr;
  char buf[65536];
  int fds[2] = {outFd, errFd};
  std::string* sinks[2] = {&self->stdout_, &self->stderr_};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfd[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    int r = ::poll(pfd, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      readErr = common::Error("poll: " + ErrnoText(errno));
      closeFd(fds[0]);
      closeFd(fds[1]);
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        bool overflowNow = false;
        {
          common::MutexLock lock(self->mu_);
          size_t n = static_cast<size_t>(got);
          if (limit > 0 && sinks[i]->size() + n > limit) {
            // Keep what fits, drop the rest, and end the child: its output
            // would otherwise grow without bound in the agent's memory.
            n = limit - sinks[i]->size();
            overflowNow = !self->overflow_;
            self->overflow_ = true;
          }
          sinks[i]->append(buf, n);
        }
        // Not reaped yet (this task reaps it below), so the group is still ours.
        if (overflowNow) ::kill(-self->pid_, SIGKILL);
      } else if (got == 0) {
        closeFd(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (readErr.ok())
          readErr = common::Error("read |" + std::to_string(i + 1) + ": " + ErrnoText(errno));
        closeFd(fds[i]);
      }
    }
  }

  // Wait for the end without reaping, so that the group id stays taken (and a
  // time-out kill stays safe) until the lock below is held.
  siginfo_t info{};
  int wr;
  do {
    wr = ::waitid(P_PID, static_cast<id_t>(self->pid_), &info, WEXITED | WNOWAIT);
  } while (wr < 0 && errno == EINTR);

  common::Error result;
  {
    common::MutexLock lock(self->mu_);
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(self->pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    self->reaped_ = true;
    if (got < 0) {
      result = common::Error("wait: " + ErrnoText(errno));
    } else {
      result = waitStatusError(status);
      if (result.ok() && !readErr.ok()) result = readErr;
    }
    self->result_ = result;
    self->done_ = true;
  }
  self->done_cv_.notify_all();
}

Child::~Child() = default;

common::Error Child::Wait() {
  common::UniqueLock lock(mu_);
  done_cv_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return done_; });
  return result_;
}

std::optional<common::Error> Child::WaitFor(std::chrono::nanoseconds d) {
  common::UniqueLock lock(mu_);
  if (!done_cv_.wait_for(lock.native(), d, [this]() AGENT_REQUIRES(mu_) { return done_; }))
    return std::nullopt;
  return result_;
}

bool Child::Done() {
  common::MutexLock lock(mu_);
  return done_;
}

common::Error Child::KillGroup(int sig) {
  common::MutexLock lock(mu_);
  if (pid_ <= 0) return common::Error("os: process not started");
  if (reaped_) return common::Error("os: process already finished");
  if (::kill(-pid_, sig) != 0) return common::Error(ErrnoText(errno));
  return {};
}

std::string Child::Stdout() const {
  common::MutexLock lock(mu_);
  return stdout_;
}

bool Child::OutputOverflow() const {
  common::MutexLock lock(mu_);
  return overflow_;
}

std::string Child::Stderr() const {
  common::MutexLock lock(mu_);
  return stderr_;
}

}  // namespace agent::sys
