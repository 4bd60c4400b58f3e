/*
 * Runs the built agent as a child process and collects what it writes. The constructor forks and
 * execs the binary with a prepared environment, with its standard output and error on two pipes.
 * One reader thread per pipe appends everything read to out_ or err_ under mu_. Callers then poll:
 * WaitStdout and WaitStderr search those buffers, and WaitSignalWait reads the child's
 * caught-signal mask from /proc. Wait reaps the child, killing it on timeout, and joins both
 * readers so the buffers are complete. The readers never touch reaped_ or status_, and once
 * reaped_ is set no method signals or waits on the pid again.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

// The parent's environment, copied entry by entry into the child's.
extern char** environ;

namespace e2e {

std::string AgentBinary() { return std::string(AGENT_BINARY_DIR) + "/src/agent/agent"; }

// Creates or truncates the file; write errors are not reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A missing or unreadable file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keys split at the first dot only: "log.logdir" sets member logdir of section log, while "resend"
// replaces a whole top-level value. Each value is parsed as JSON, so a string must bring its own
// quotes. ordered_json keeps the example file's key order in the dumped text.
std::string ExampleConfig(const std::map<std::string, std::string>& overrides) {
  auto cfg = nlohmann::ordered_json::parse(
      ReadFile(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json"));
  for (auto& [key, value] : overrides) {
    auto v = nlohmann::ordered_json::parse(value);
    size_t dot = key.find('.');
    if (dot == std::string::npos)
      cfg[key] = v;
    else
      cfg[key.substr(0, dot)][key.substr(dot + 1)] = v;
  }
  return cfg.dump(2);
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::string cwd,
                           std::map<std::string, std::string> env, std::string binary) {
  int outp[2], errp[2];
  // O_CLOEXEC keeps the raw pipe ends out of the exec'd agent. The dup2 copies on descriptors 1
  // and 2 do not carry the flag and stay open.
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  // An inherited variable is dropped when the caller sets it, since the caller's value is appended
  // below; proxy variables are always dropped.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    if (env.count(k) == 0 && k != "http_proxy" && k != "https_proxy" && k != "HTTPS_PROXY" &&
        k != "HTTP_PROXY")
      envs.push_back(kv);
  }
  // The agent under test never touches the host's real cgroup tree: unless
  // a test names its own, the mount table it reads names no cgroup mount.
  if (env.count("AGENT_TEST_MOUNT_TABLE") == 0)
    env["AGENT_TEST_MOUNT_TABLE"] = "/nonexistent/mounts";
  if (env.count("AGENT_TEST_CGROUP_ROOT") == 0)
    env["AGENT_TEST_CGROUP_ROOT"] = "/nonexistent/cgroup";
  // Nor does it count the host's own kernel messages.
  if (env.count("AGENT_TEST_SYSLOG") == 0) env["AGENT_TEST_SYSLOG"] = "/nonexistent/messages";
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // execve does no PATH search, so argv[0] must be the binary's path.
  args.insert(args.begin(), std::move(binary));
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    // Standard input is /dev/null, so any read from it ends at once.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The blocked-signal mask survives exec. Clearing it lets the agent receive the signals the
    // tests send, whatever the test process had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Status 127 marks a failed chdir or exec.
    _exit(127);
  }
  // The parent's copies of the write ends must close, or the readers would never see end of file.
  close(outp[1]);
  close(errp[1]);
  outReader_ = std::thread([this, fd = outp[0]] { pump(fd, &out_); });
  errReader_ = std::thread([this, fd = errp[0]] { pump(fd, &err_); });
}

// A child not yet reaped is killed and reaped before the readers are joined. joinable() prevents a
// second join after Wait.
AgentProcess::~AgentProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

// Runs on a reader thread until end of file or a read error. The lock is taken per chunk, so
// waiters can inspect the buffer in between.
void AgentProcess::pump(int fd, std::string* buf) {
  char b[4096];
  for (;;) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    buf->append(b, n);
  }
  close(fd);
}

// Polls every 20 ms. Once the child has been reaped, the loop makes one last check after 50 ms and
// returns, so an exited process ends the wait before the timeout.
bool AgentProcess::waitFor(const std::string* buf, const std::string& text,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (buf->find(text) != std::string::npos) return true;
    }
    if (!reaped_) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // Shell-style status: the exit code, or 128 plus the signal number, e.g. 137 for SIGKILL.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    } else {
      // The process has ended; give the readers a moment to drain.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(mu_);
      return buf->find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool AgentProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&out_, text, timeout);
}
bool AgentProcess::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(&err_, text, timeout);
}

bool AgentProcess::WaitSignalWait(std::chrono::milliseconds timeout) {
  // SigCgt is a hexadecimal mask in which signal n is bit n-1.
  const uint64_t want = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Also stops once the child is known to be reaped.
  while (std::chrono::steady_clock::now() < deadline && !reaped_) {
    std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
    size_t at = status.find("SigCgt:");
    if (at != std::string::npos) {
      // Skips the 7 characters of "SigCgt:"; stoull ignores the whitespace after it and stops at
      // the end of the hex digits.
      uint64_t caught = std::stoull(status.substr(at + 7), nullptr, 16);
      if ((caught & want) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void AgentProcess::Signal(int signo) {
  if (!reaped_ && pid_ > 0) kill(pid_, signo);
}

// Polls every 10 ms. On timeout the child is killed and reaped with a blocking waitpid, and -1
// replaces its status.
int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the joins, Stdout and Stderr hold everything the readers got.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

// Returns a copy taken under the lock, so it can be called while the readers run.
std::string AgentProcess::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}
std::string AgentProcess::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

RunResult RunAgent(std::vector<std::string> args, std::string cwd,
                   std::map<std::string, std::string> env, std::chrono::milliseconds timeout,
                   std::string binary) {
  // Output is read only after Wait has joined the readers.
  AgentProcess p(std::move(args), std::move(cwd), std::move(env), std::move(binary));
  int st = p.Wait(timeout);
  return {st, p.Stdout(), p.Stderr()};
}

}  // namespace e2e
