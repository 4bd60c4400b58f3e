// The parsers of the shell probes' output: the TCP-state summary of "ss",
// the top processes of "top" (with the descriptor counts and the names that
// postProcessName completes) and the port counts of the port collector.
//
// The first byte picks the probe (modulo 3: ss, top, ports); the rest is cut
// at NUL bytes into the outputs of the commands the probe runs: the first
// part answers the probe's own command, the second the descriptor counts
// "ls -f ...|wc -l", the third the name lookups "grep 'Name:' ..."; for the
// ports the parts answer the watched ports 22, 8080 and 65535 in turn. No command is
// run: the probe runner is replaced by one that answers from these parts and
// refuses any command text that is not one of the probes' fixed forms with
// a decimal number, so fuzzed output that leaks into a command fails the run.
//
// Beyond "no crash": ss always gives exactly its three states; top gives at
// most five processes, each with a pid that top's output named, a non-empty
// name and user without line breaks; the ports give one value of 0 or 1 per
// watched port, in order, tagged with that port.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/funcs/package_state.h"
#include "agent/funcs/port_metrics.h"
#include "agent/toolkits/sys/exec/probe_run.h"
#include "agent/toolkits/sys/exec/socket_stat.h"
#include "agent/toolkits/sys/exec/top.h"
#include "agent/toolkits/sys/fields.h"
#include "fuzz_check.h"
#include "fuzz_log.h"
#include "quillon/log/log.h"

namespace {

const std::vector<uint32_t> kPorts = {22, 8080, 65535};

std::vector<std::string>& Parts() {
  static auto& parts = *new std::vector<std::string>();
  return parts;
}

std::string part(size_t i) { return i < Parts().size() ? Parts()[i] : std::string(); }

agent::sys::ProbeRun answer(const std::string& cmd, std::chrono::nanoseconds) {
  static const std::regex& ls = *new std::regex(R"(ls -f /proc/[0-9]+/fd/\|wc -l)");
  static const std::regex& name =
      *new std::regex(R"(grep 'Name:' /proc/[0-9]+/status \|awk '\{print \$2\}')");
  static const std::regex& port =
      *new std::regex(R"(ss -tlnua 2>/dev/null\|awk '\$\(NF-1\)~/:[0-9]+\$/'\|wc -l)");
  if (cmd == agent::sys::kSocketStatCmd || cmd == agent::sys::kTopCmd) return {part(0), {}, false};
  if (std::regex_match(cmd, ls)) return {part(1), {}, false};
  if (std::regex_match(cmd, name)) return {part(2), {}, false};
  if (std::regex_match(cmd, port)) {
    // Each watched port by a part of its own, in list order.
    for (size_t i = 0; i < kPorts.size(); ++i) {
      if (cmd.find(":" + std::to_string(kPorts[i]) + "$") != std::string::npos) {
        return {part(i), {}, false};
      }
    }
    fuzz::FuzzFail("a port command for a port that is not watched: " + cmd);
  }
  fuzz::FuzzFail("a probe built a command of another form: " + cmd);
}

// Whether a line of top's output has the pid as its first field (blanks as
// top's reader counts them, leading zeros allowed).
bool namedPid(std::string_view out, uint32_t pid) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    auto f = agent::sys::Fields(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (f.empty() || f[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    size_t nz = f[0].find_first_not_of('0');
    std::string_view digits = nz == std::string_view::npos ? "0" : f[0].substr(nz);
    if (digits == std::to_string(pid)) return true;
  }
  return false;
}

void checkSs() {
  auto got = agent::sys::SocketStatSummary();
  fuzz::FuzzCheck(got.ok(), "ss: a run that succeeded gave an error");
  fuzz::FuzzCheck(got->size() == 3 && got->count("ESTAB") == 1 && got->count("TIME-WAIT") == 1 &&
                      got->count("CLOSE-WAIT") == 1,
                  "ss: not exactly the three states");
}

void checkTop() {
  auto got = agent::sys::Top();
  fuzz::FuzzCheck(got.ok(), "top: a run that succeeded gave an error");
  fuzz::FuzzCheck(got->size() <= 5, "top: more than five processes");
  for (const auto& u : *got) {
    fuzz::FuzzCheck(namedPid(part(0), u.Pid), "top: a pid that top's output does not name");
    fuzz::FuzzCheck(!u.Process.empty() && u.Process.find_first_of("\r\n") == std::string::npos,
                    "top: an empty process name or one with a line break");
    fuzz::FuzzCheck(!u.User.empty() && u.User.find('\n') == std::string::npos,
                    "top: an empty user or one with a line break");
  }
}

void checkPorts() {
  auto got = agent::funcs::PortMetrics();
  fuzz::FuzzCheck(got.has_value(), "ports: no values");
  fuzz::FuzzCheck(got->size() == kPorts.size(), "ports: not one value per watched port");
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& v = (*got)[i];
    fuzz::FuzzCheck(v.metric() == "sys.host.port.alive", "ports: another metric");
    fuzz::FuzzCheck(v.tags() == "port=" + std::to_string(kPorts[i]), "ports: another tag");
    fuzz::FuzzCheck(v.value() == 0 || v.value() == 1, "ports: a value other than 0 or 1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The probes log what they cannot read; the log goes to a folder of its own
  // that is emptied now and then, so that a long hunt does not fill the disk.
  fuzz::StartLogger("fuzz_probe_output", "probe_");
  agent::sys::SetProbeRunnerForTest(answer);
  agent::funcs::SetPorts(kPorts);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::EmptyLogDir();
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  Parts().clear();
  for (;;) {
    size_t nul = rest.find('\0');
    Parts().emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  switch (data[0] % 3) {
    case 0:
      checkSs();
      break;
    case 1:
      checkTop();
      break;
    default:
      checkPorts();
      break;
  }
  Parts().clear();
  Parts().shrink_to_fit();
  return 0;
}
