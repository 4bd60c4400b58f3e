/*
 * Runs a standalone ZooKeeper server as a child java process in a temporary directory and waits
 * until it answers. Start writes the config and logging files, forks and execs java with its
 * output sent to server.log, then polls the srvr command until the reply shows a mode. Stop and
 * Kill signal the child and reap it within a deadline. pid_ is the shared state: it is positive
 * while a child may be running and -1 once the child is reaped or was never started.
 */
#include "peers/zookeeper/zookeeper_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "peers/zookeeper/loopback.h"

namespace peers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Only these commands ever reach the shell in FourLetterWord, and zoo.cfg whitelists the same set.
const std::vector<std::string> kCommands = {"srvr", "ruok", "dump"};
}  // namespace

ZooKeeperServer::ZooKeeperServer() : dir_(tmp_.path()) {
  fs::create_directories(dir_ + "/data");
  port_ = FreeLoopbackPort();
}

ZooKeeperServer::~ZooKeeperServer() {
  Kill();  // the directory goes with tmp_, after the server
}

std::string ZooKeeperServer::address() const { return LoopbackAddress(port_); }

void ZooKeeperServer::writeConfig() const {
  std::ofstream cfg(dir_ + "/zoo.cfg");
  cfg << "tickTime=2000\n"
      << "dataDir=" << dir_ << "/data\n"
      << "clientPort=" << port_ << "\n"
      << "clientPortAddress=127.0.0.1\n"
      << "admin.enableServer=false\n"
      << "4lw.commands.whitelist=srvr,ruok,dump\n";
  std::ofstream log(dir_ + "/log4j.properties");
  log << "log4j.rootLogger=INFO, FILE\n"
      << "log4j.appender.FILE=org.apache.log4j.ConsoleAppender\n"
      << "log4j.appender.FILE.layout=org.apache.log4j.PatternLayout\n"
      << "log4j.appender.FILE.layout.ConversionPattern=%d{ISO8601} %-5p %c{1}: %m%n\n";
}

common::Error ZooKeeperServer::Start(std::chrono::seconds timeout) {
  if (Running()) return {};
  // A missing config means the server has not run in this directory yet, so its port may still
  // change; after a run the port is kept, so a restart stays at the same address.
  bool fresh = !fs::exists(dir_ + "/zoo.cfg");
  common::Error err = startOnce(timeout);
  // Another process may have taken the free port between the pick and the
  // bind; a first start may move to another one.
  for (int i = 0;
       !err.ok() && fresh && i < 3 && LogTail().find("Address already in use") != std::string::npos;
       ++i) {
    port_ = FreeLoopbackPort();
    err = startOnce(timeout);
  }
  return err;
}

common::Error ZooKeeperServer::startOnce(std::chrono::seconds timeout) {
  writeConfig();
  // dir_ comes first on the classpath, so the log4j.properties written there is the one found.
  std::string classpath = dir_ +
                          ":/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-log4j12.jar"
                          ":/usr/share/java/log4j-1.2.jar";
  std::string cfg = dir_ + "/zoo.cfg";
  std::vector<std::string> args = {"/usr/bin/java",
                                   "-Xmx128m",
                                   "-cp",
                                   classpath,
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   cfg};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string logPath = dir_ + "/server.log";
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return common::Error("cannot open the server's log or /dev/null");
  }
  // The parent's pid is read before fork so that the child can tell whether the parent died before
  // the death signal was armed.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent has already gone, PR_SET_PDEATHSIG would never fire, so the child exits
    // instead of leaving java behind.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::close_range(3, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) return common::Error("fork failed");
  pid_ = pid;

  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    // The child exited before serving; it has been reaped here, so pid_ is cleared and the log
    // tail shows why.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return common::Error("zookeeper exited before serving:\n" + LogTail());
    }
    // The srvr reply contains a Mode: line once the server serves clients.
    if (FourLetterWord("srvr").find("Mode:") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Kill();
  return common::Error("zookeeper did not serve in time:\n" + LogTail());
}

void ZooKeeperServer::reap(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child to wait for, so either way the process is treated as
    // gone.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    // On timeout pid_ stays set, so a later Kill can still signal the child.
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ZooKeeperServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  reap(std::chrono::seconds(15));
  // Kill does nothing when the SIGTERM reap succeeded; otherwise it follows up with SIGKILL.
  Kill();
}

void ZooKeeperServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(std::chrono::seconds(30));
}

common::Error ZooKeeperServer::Restart(std::chrono::seconds timeout) {
  Stop();
  return Start(timeout);
}

std::string ZooKeeperServer::FourLetterWord(const std::string& cmd) const {
  bool known = false;
  for (const auto& c : kCommands) known = known || c == cmd;
  if (!known) return {};
  // timeout and nc -w bound the wait, so a hung server gives an empty answer instead of a stuck
  // test; -N shuts the sending side after the command.
  std::string sh =
      "echo " + cmd + " | timeout 2 nc -N -w 1 127.0.0.1 " + std::to_string(port_) + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(sh.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string ZooKeeperServer::LogTail() const {
  std::ifstream in(dir_ + "/server.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::ostringstream out;
  // Keeps the last 40 lines: with 100 lines in the log, i starts at 60.
  for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
    out << lines[i] << "\n";
  return out.str();
}

}  // namespace peers
