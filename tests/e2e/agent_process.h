// Runs the built agent binary as a black box: arguments, environment and
// working directory in; standard output, standard error and the exit status
// out. Used by the end-to-end tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace e2e {

// Path of the built agent.
std::string AgentBinary();

using agenttest::TempDir;

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

// The example configuration with some top-level keys or section members
// replaced: {"log.logdir", "\"x\""} sets a member to the given JSON text.
std::string ExampleConfig(const std::map<std::string, std::string>& overrides = {});

class AgentProcess {
 public:
  // Runs `binary` (the built agent unless given) with `args`.
  AgentProcess(std::vector<std::string> args, std::string cwd,
               std::map<std::string, std::string> env = {}, std::string binary = AgentBinary());
  ~AgentProcess();

  // Waits until standard output (or error) holds `text`; false on timeout or exit.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the agent takes SIGINT, SIGTERM and SIGQUIT itself (its
  // signal wait has begun); before that they end it by their default effect.
  bool WaitSignalWait(std::chrono::milliseconds timeout);
  void Signal(int signo);
  // Waits for the exit; the status as a shell shows it (128+n for a signal),
  // or -1 on timeout (the process is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  bool waitFor(const std::string* buf, const std::string& text, std::chrono::milliseconds timeout);
  void pump(int fd, std::string* buf);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// Runs the agent to its end and returns {status, stdout, stderr}.
struct RunResult {
  int status;
  std::string out, err;
};
RunResult RunAgent(std::vector<std::string> args, std::string cwd,
                   std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                   std::string binary = AgentBinary());

}  // namespace e2e
